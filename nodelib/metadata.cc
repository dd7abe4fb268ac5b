// Metadata documents: a line reader that cuts the text in place, a state
// machine from "Version" to "End" that collects documents and their fields,
// and the lookups retrieval and the gateway use on the result.
#include "nodelib/metadata.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/hex.h"
#include "nodelib/internal.h"

namespace mwp {

namespace {

bool _mwpIsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool _mwpIsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
bool _mwpIsLineEnd(char c) { return c == '\r' || c == '\n'; }

void _mwpTrimSpacesAndTabs(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && _mwpIsSpaceOrTab(text[length - 1])) text[--length] = '\0';
}

bool _mwpSameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

constexpr size_t revisionLimit = 15;

// The normal path is Version, Revision, EndPart, Document, then fields. EndPart leads back to
// expectDocument, and End finishes from expectEndPart or inDocument.
enum class ParseState { expectVersion, expectRevision, expectEndPart, expectDocument,
                        inDocument, done };

// The kind is decided by the first field that means something; once a
// document is a redirect or a split file, later fields do not change it.
void _mwpDecideKind(DocumentRecord* document, const char* name) {
  if (document->kind != mwpDocNormal) return;
  if (_mwpSameName(name, "Redirect.Target")) {
    document->kind = mwpDocRedirect;
  } else if (_mwpSameName(name, "DateRedirect.Target")) {
    document->kind = mwpDocDateRedirect;
  } else if (std::strncmp(name, "SplitFile", 9) == 0) {
    document->kind = mwpDocSplitFile;
  }
}

}  // namespace

char* _mwpNextLine(char* position, char** next) {
  *next = nullptr;
  if (position == nullptr) return nullptr;
  for (;;) {
    while (_mwpIsBlank(*position)) ++position;
    if (*position != '#' && *position != ';') break;
    while (*position != '\0' && !_mwpIsLineEnd(*position)) ++position;
  }
  if (*position == '\0') return nullptr;
  char* const line = position;
  while (*position != '\0' && !_mwpIsLineEnd(*position)) ++position;
  if (*position != '\0') {
    *position++ = '\0';
    while (_mwpIsLineEnd(*position)) ++position;
    if (*position != '\0') *next = position;
  }
  size_t length = std::strlen(line);
  while (length > 0 && _mwpIsBlank(line[length - 1])) line[--length] = '\0';
  return line;
}

char* _mwpSplitField(char* line) {
  char* equals = std::strchr(line, '=');
  if (equals == nullptr) return nullptr;
  *equals = '\0';
  _mwpTrimSpacesAndTabs(line);
  char* value = equals + 1;
  while (_mwpIsSpaceOrTab(*value)) ++value;
  if (*value == '\0') return nullptr;
  _mwpTrimSpacesAndTabs(value);
  return value;
}

std::unique_ptr<MetadataDoc> mwpParseMetadata(char* text) {
  auto doc = std::make_unique<MetadataDoc>();
  ParseState state = ParseState::expectVersion;
  DocumentRecord* current = nullptr;
  char* next = nullptr;
  for (char* line = _mwpNextLine(text, &next); line != nullptr && state != ParseState::done;
       line = _mwpNextLine(next, &next)) {
    const char* value = _mwpSplitField(line);
    const char* name = line;
    switch (state) {
      case ParseState::expectVersion:
        if (_mwpSameName(name, "Version")) {
          state = ParseState::expectRevision;
        } else {
          mwpLog(mwpLogCritical, "Metadata: expected 'Version', got '%s'", name);
        }
        break;
      case ParseState::expectRevision:
        if (!_mwpSameName(name, "Revision")) {
          mwpLog(mwpLogCritical, "Metadata: expected 'Revision', got '%s'", name);
        } else if (value == nullptr) {
          mwpLog(mwpLogCritical, "Metadata: 'Revision' nas no value");
        } else {
          doc->revision = std::string(value).substr(0, revisionLimit);
          state = ParseState::expectEndPart;
        }
        break;
      case ParseState::expectEndPart:
        if (_mwpSameName(name, "EndPart")) {
          state = ParseState::expectDocument;
        } else if (_mwpSameName(name, "End")) {
          state = ParseState::done;
        } else {
          mwpLog(mwpLogCritical, "Metadata: expected 'EndPart' or 'End', got '%s'", name);
        }
        break;
      case ParseState::expectDocument:
        if (_mwpSameName(name, "Document")) {
          doc->documents.push_back(std::make_unique<DocumentRecord>());
          doc->documentCount = static_cast<int>(doc->documents.size());
          current = doc->documents.back().get();
          state = ParseState::inDocument;
        } else {
          mwpLog(mwpLogCritical, "Metadata: expected 'Document', got '%s'", name);
        }
        break;
      case ParseState::inDocument:
        if (_mwpSameName(name, "EndPart")) {
          state = ParseState::expectDocument;
        } else if (_mwpSameName(name, "End")) {
          state = ParseState::done;
        } else {
          _mwpDecideKind(current, name);
          MetadataField field;
          field.name = name;
          if (value != nullptr) field.value = value;
          current->fields.push_back(std::move(field));
          current->fieldCount = static_cast<int>(current->fields.size());
        }
        break;
      case ParseState::done:
        break;
    }
  }
  return doc;
}

void mwpReleaseMetadata(std::unique_ptr<MetadataDoc>& doc) { doc.reset(); }

const DocumentRecord* mwpFindDocument(const MetadataDoc* doc, const char* name) {
  if (doc == nullptr) return nullptr;
  const bool unnamed = name == nullptr || *name == '\0';
  for (const auto& document : doc->documents) {
    const char* own = mwpGetField(document.get(), "Name");
    if (unnamed ? own == nullptr : own != nullptr && _mwpSameName(own, name)) {
      return document.get();
    }
  }
  return nullptr;
}

const char* mwpGetField(const DocumentRecord* document, const char* name) {
  if (document == nullptr || name == nullptr || *name == '\0') return nullptr;
  for (const MetadataField& field : document->fields) {
    if (_mwpSameName(field.name.c_str(), name)) {
      return field.value ? field.value->c_str() : nullptr;
    }
  }
  return nullptr;
}

const char* mwpGetDocField(const MetadataDoc* doc, const char* docName,
                           const char* fieldName, const char* def) {
  const DocumentRecord* document = mwpFindDocument(doc, docName);
  // The default stands in for a missing field only, not for a missing document.
  if (document == nullptr) return nullptr;
  const char* value = mwpGetField(document, fieldName);
  return value != nullptr ? value : def;
}

int mwpGetDocFieldInt(const MetadataDoc* doc, const char* docName,
                      const char* fieldName, int def) {
  // Passing null as the default makes a missing document and a missing field look alike, so both
  // yield def.
  const char* value = mwpGetDocField(doc, docName, fieldName, nullptr);
  if (value == nullptr) return def;
  // Parsing stops at the first non-digit: "12abc" gives 12, and text without a leading number
  // gives 0, not def.
  const long number = std::strtol(value, nullptr, 10);
  // Out of an int's range the number saturates, as strtol itself does.
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

int mwpGetDocFieldByte(const MetadataDoc* doc, const char* docName,
                       const char* fieldName, int def) {
  const char* value = mwpGetDocField(doc, docName, fieldName, nullptr);
  if (value == nullptr) return def;
  // The byte is the value's first two digits; a value that does not start
  // with two reads as 0.
  const std::string_view text(value);
  if (text.size() < 2) return 0;
  const std::optional<uint64_t> byte = base::parse_hex(text.substr(0, 2));
  return byte ? static_cast<int>(*byte) : 0;
}

}  // namespace mwp
