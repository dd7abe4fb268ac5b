// Metadata documents: parses the metadata text a key may carry into a
// MetadataDoc of documents and fields, and answers lookups on it. Malformed
// metadata is never an error: it is logged at level 1 and yields fewer
// documents or fields.
#ifndef MURK_NODELIB_METADATA_H
#define MURK_NODELIB_METADATA_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mwp {

// Document kinds, held as characters.
constexpr char mwpDocNormal = 'n';
constexpr char mwpDocRedirect = 'r';
constexpr char mwpDocDateRedirect = 'd';
constexpr char mwpDocSplitFile = 's';

struct MetadataField {
  std::string name;                  // as written
  std::optional<std::string> value;  // none for a field without value
};

struct DocumentRecord {
  int fieldCount = 0;
  char kind = mwpDocNormal;
  std::vector<MetadataField> fields;  // in text order, duplicates kept
};

struct MetadataDoc {
  std::string revision;  // at most 15 characters; empty when none
  int documentCount = 0;
  std::vector<std::unique_ptr<DocumentRecord>> documents;
};

// Parses metadata text; the text is cut into pieces in place. Never fails.
std::unique_ptr<MetadataDoc> mwpParseMetadata(char* text);
void mwpReleaseMetadata(std::unique_ptr<MetadataDoc>& doc);

// Non-empty name: the first document whose "Name" equals it, case ignored.
// Null or empty name: the first document without a "Name" (or one without
// value). Null metadata: null.
const DocumentRecord* mwpFindDocument(const MetadataDoc* doc, const char* name);
// The value of the first field with this name (case ignored); null for a null
// document, a null or empty name, a missing field or a field without value.
const char* mwpGetField(const DocumentRecord* document, const char* name);
// Null when doc is null or no document matches; else the field or the default.
const char* mwpGetDocField(const MetadataDoc* doc, const char* docName,
                           const char* fieldName, const char* def);
int mwpGetDocFieldInt(const MetadataDoc* doc, const char* docName,
                      const char* fieldName, int def);
int mwpGetDocFieldByte(const MetadataDoc* doc, const char* docName,
                       const char* fieldName, int def);

}  // namespace mwp

#endif  // MURK_NODELIB_METADATA_H
