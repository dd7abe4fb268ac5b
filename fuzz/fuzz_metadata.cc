// Feeds arbitrary bytes to the metadata parser and every lookup on its result.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nodelib/mwp.h"

// Runs the lookups whatever the parse returned and ignores their results, so a bad input shows
// itself by crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mwp::mwpSetVerbosity(-1);
  // The parser gets a pointer without a length; the copy adds the terminating NUL that raw input
  // lacks.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<mwp::MetadataDoc> doc = mwp::mwpParseMetadata(text.data());
  const mwp::DocumentRecord* unnamed = mwp::mwpFindDocument(doc.get(), nullptr);
  mwp::mwpGetField(unnamed, "SplitFile.Size");
  mwp::mwpFindDocument(doc.get(), "index.html");
  mwp::mwpGetDocFieldInt(doc.get(), nullptr, "Revision", 0);
  mwp::mwpGetDocFieldByte(doc.get(), nullptr, "Info.Format", 0);
  mwp::mwpReleaseMetadata(doc);
  return 0;
}
