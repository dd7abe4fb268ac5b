// The socket's runtime folder: $XDG_RUNTIME_DIR when set, else a folder of
// murkgate's own under /tmp that only its user may enter, refused when it
// is anything else.
#include "base/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace {

// Restores XDG_RUNTIME_DIR as the test found it.
class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value != nullptr) saved_ = value;
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    }
  }
  std::string saved_;
};

TEST_F(RuntimeDir, ExpandsOnlyALeadingVariable) {
  setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  struct Case {
    const char* configured;
    const char* expanded;
  };
  for (const Case& c : {Case{"$XDG_RUNTIME_DIR/murkgate.sock", "/run/user/1234/murkgate.sock"},
                        Case{"/srv/murk/gate.sock", "/srv/murk/gate.sock"},
                        Case{"/x/$XDG_RUNTIME_DIR", "/x/$XDG_RUNTIME_DIR"}}) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(c.expanded, base::expand_runtime_path(c.configured, false).value_or("(none)"));
  }
}

TEST_F(RuntimeDir, WithoutTheVariableAPrivateFolderStandsIn) {
  for (const char* value : std::initializer_list<const char*>{"", nullptr}) {
    if (value == nullptr) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", value, 1);
    }
    const std::string own = "/tmp/murkgate-" + std::to_string(geteuid());
    const std::optional<std::string> path = base::expand_runtime_path(base::default_socket_path, true);
    ASSERT_TRUE(path);
    EXPECT_EQ(own + "/murkgate.sock", *path);
    struct stat status{};
    ASSERT_EQ(0, lstat(own.c_str(), &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(0700u, status.st_mode & 0777);
    // A folder others may enter is refused, and not changed.
    ASSERT_EQ(0, chmod(own.c_str(), 0755));
    EXPECT_FALSE(base::runtime_dir(true));
    EXPECT_EQ(EPERM, errno);
    ASSERT_EQ(0, chmod(own.c_str(), 0700));
  }
}

}  // namespace
