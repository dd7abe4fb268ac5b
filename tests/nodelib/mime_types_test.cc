// The MIME lookup of split-file manifests: which part of a name is looked
// at, the case of extensions, the first row winning, and names it leaves
// without a type.
#include <gtest/gtest.h>

#include <string>

#include "nodelib/internal.h"

namespace mwp {
namespace {

TEST(MimeType, LooksUpTheExtensionOfTheLastPathPart) {
  struct Case {
    const char* name;
    const char* type;  // null: no type
  };
  const Case cases[] = {
      {"KSK@site/index.html", "text/html"},
      {"C:\\site\\index.html", "text/html"},  // a backslash is no separator
      {"/srv/files/song.mp3", "audio/mpeg"},
      {"README", "text/plain"},             // no dot: plain text
      {"KSK@site.d/README", "text/plain"},  // a dot before the last "/"
      {"CHK@", "text/plain"},
      {"photo.xyz", nullptr},
      {"file.", nullptr},  // an empty extension
      {"font.pk", "application/x-tex-pk"},
      {"font.PK", "application/x-tex-pk"},
      {"page.HTML", nullptr},       // case counts
      {"archive.tar.gz", nullptr},  // only the last extension
      {"font.pcf.Z", nullptr},      // "pcf.Z" is never an extension
      {"a.csm", "application/cu-seeme"},
      {"slides.ppt", "application/powerpoint"},
      {"backup.~", "application/x-trash"},
      {"x.%", "application/x-trash"},
      {"header.h", "text/x-chdr"},
      {"header.h++", "text/x-c++hdr"},
      {"unit.cc", "text/x-c++src"},
      {"main.c", "text/x-csrc"},
      {"cal.vcs", "text/x-vCalendar"},
      {"world.wrl", "x-world/x-vrml"},
      {"clip.ogg", "application/x-ogg"},  // the last row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* type = _mwpMimeType(c.name);
    if (c.type == nullptr) {
      EXPECT_EQ(nullptr, type);
    } else {
      ASSERT_NE(nullptr, type);
      EXPECT_STREQ(c.type, type);
    }
  }
}

TEST(MimeType, NullNameHasNoType) { EXPECT_EQ(nullptr, _mwpMimeType(nullptr)); }

TEST(MimeType, LongNamesKeepTheirExtension) {
  const std::string name =
      std::string(300, 'd') + "/" + std::string(200, 'f') + ".png";
  ASSERT_NE(nullptr, _mwpMimeType(name.c_str()));
  EXPECT_STREQ("image/png", _mwpMimeType(name.c_str()));
}

}  // namespace
}  // namespace mwp
