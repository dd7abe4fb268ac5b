// Metadata documents: the line reader, the Version/Revision/EndPart/Document
// state machine with its log lines, document kinds, and the lookups.
#include "nodelib/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodelib/handle.h"
#include "nodelib/internal.h"

namespace {

using mwp::MetadataDoc;

// Pairs the document with the log text of the same call, so a test can check both. The tests take
// raw pointers out of doc, which stay good only as long as the Parsed object that owns it.
struct Parsed {
  std::unique_ptr<MetadataDoc> doc;
  std::string log;  // what mwpLog wrote at verbosity 1
};

// Takes the text by value because the parser wants a writable char buffer, which data() of a
// non-const string gives. That buffer dies on return while the tests go on reading fields, so a
// document must not point into it.
Parsed parse(std::string text) {
  // Set on each call, so the captured log does not depend on the level an earlier test left
  // behind.
  mwp::mwpSetVerbosity(1);
  testing::internal::CaptureStdout();
  Parsed parsed;
  parsed.doc = mwp::mwpParseMetadata(text.data());
  parsed.log = testing::internal::GetCapturedStdout();
  return parsed;
}

const char* kManifest =
    "Version\nRevision=1\nEndPart\n"
    "Document\nName=index.html\nInfo.Format=text/html\nEndPart\n"
    "Document\nInfo.Format=text/plain\nRedirect.Target=CHK@x\nEnd\n";

TEST(ParseMetadata, ReadsDocumentsAndFields) {
  const Parsed p = parse(
      "Version\nRevision=1\nEndPart\nDocument\nInfo.Format=text/html\nEnd\n");
  ASSERT_EQ(1, p.doc->documentCount);
  EXPECT_EQ("1", p.doc->revision);
  // A null name asks for the document without a Name field, which is the one in this text.
  const mwp::DocumentRecord* d = mwp::mwpFindDocument(p.doc.get(), nullptr);
  ASSERT_EQ(p.doc->documents[0].get(), d);
  EXPECT_EQ(mwp::mwpDocNormal, d->kind);
  EXPECT_EQ(1, d->fieldCount);
  // The text says "Info.Format"; the lower-case query finds it because field names compare without
  // case.
  EXPECT_STREQ("text/html", mwp::mwpGetField(d, "info.format"));
  EXPECT_EQ("", p.log);
}

TEST(ParseMetadata, TrimsLinesAndFieldsAndSkipsComments) {
  const Parsed p = parse(
      "  \r\n\t# comment\r\nVersion = 2 \r\r\n; another\nRevision= 7 \n"
      "EndPart\n\nDocument\n  Key \t=\t value with  inner blanks\t \n"
      "Bare line\n Empty =  \t\n   # indented comment\nA==b\nEnd\nDocument\n");
  // The input ends with a second "Document" line, but it stands after End, so it neither opens a
  // record nor logs.
  ASSERT_EQ(1, p.doc->documentCount);
  EXPECT_EQ("7", p.doc->revision);
  const auto& fields = p.doc->documents[0]->fields;
  ASSERT_EQ(4u, fields.size());
  EXPECT_EQ("Key", fields[0].name);
  // Trimming takes blanks only from the two ends of a name or value; the double blank inside
  // stays.
  EXPECT_EQ("value with  inner blanks", fields[0].value.value_or("<none>"));
  EXPECT_EQ("Bare line", fields[1].name);
  // A line without "=" is still a field: the whole line is its name and the value is unset.
  EXPECT_FALSE(fields[1].value);
  EXPECT_EQ("Empty", fields[2].name);
  // "Empty =  \t" has a "=", but nothing is left after trimming, so it ends up unset too, just
  // like "Bare line".
  EXPECT_FALSE(fields[2].value);
  EXPECT_EQ("A", fields[3].name);
  // The line splits at its first "=", so "A==b" gives the name "A" and the value "=b".
  EXPECT_EQ("=b", fields[3].value.value_or("<none>"));
  EXPECT_EQ("", p.log);
}

TEST(ParseMetadata, DecidesTheKindFromTheFirstMeaningfulField) {
  struct Case {
    const char* fields;
    char kind;
  };
  // Fields are tried in order until one settles the kind. SplitFile.Size alone settles nothing: by
  // itself it leaves the document normal, and a SplitFile.Block.1 after it still makes a split
  // file. "SplitFileX" counts by its prefix, even without a value, while "Redirect.Targets" is not
  // the redirect field, so that name has to match in full.
  const Case cases[] = {
      {"Info.Format=a\n", mwp::mwpDocNormal},
      {"Redirect.Target=CHK@a\nSplitFile.Size=10\n", mwp::mwpDocRedirect},
      {"redirect.target=CHK@a\n", mwp::mwpDocRedirect},
      {"DateRedirect.Target=KSK@a\nRedirect.Target=CHK@b\n", mwp::mwpDocDateRedirect},
      {"splitfile.size=10\n", mwp::mwpDocNormal},
      {"splitfile.size=10\nSplitFile.Block.1=CHK@a\n", mwp::mwpDocSplitFile},
      {"SplitFileX\nRedirect.Target=CHK@a\n", mwp::mwpDocSplitFile},
      {"Redirect.Targets=CHK@a\n", mwp::mwpDocNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const Parsed p = parse(std::string("Version\nRevision=1\nEndPart\nDocument\n") +
                           c.fields + "End\n");
    ASSERT_EQ(1, p.doc->documentCount);
    EXPECT_EQ(c.kind, p.doc->documents[0]->kind);
  }
}

TEST(ParseMetadata, LogsAndSkipsLinesOutOfPlace) {
  struct Case {
    const char* text;
    int documents;
    const char* log;
  };
  // A line that does not fit the state is logged by its name and dropped, and the state stays as
  // it was. In the third case "Revision" without a value is logged, then "Revision=3" is accepted,
  // "x" is logged while EndPart is awaited, and "y" while Document is. In the fourth, End after
  // the revision finishes the parse, so the Document line behind it gives no record and no log.
  const Case cases[] = {
      {"Document\nName=a\nVersion\nRevision=1\nEndPart\nDocument\nEnd\n", 1,
       "Metadata: expected 'Version', got 'Document'\n"
       "Metadata: expected 'Version', got 'Name'\n"},
      {"Document\nName=a\nEnd\n", 0,
       "Metadata: expected 'Version', got 'Document'\n"
       "Metadata: expected 'Version', got 'Name'\n"
       "Metadata: expected 'Version', got 'End'\n"},
      {"Version\nRevision\nRevision=3\nx\nEndPart\ny\nDocument\nEnd\n", 1,
       "Metadata: 'Revision' nas no value\n"
       "Metadata: expected 'EndPart' or 'End', got 'x'\n"
       "Metadata: expected 'Document', got 'y'\n"},
      {"Version\nName=r\nRevision=1\nEnd\nDocument\n", 0,
       "Metadata: expected 'Revision', got 'Name'\n"},
      {"", 0, ""},
      {"\x01\xff binary \n\n", 0, "Metadata: expected 'Version', got '\x01\xff binary'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    EXPECT_EQ(c.documents, p.doc->documentCount);
    EXPECT_EQ(c.log, p.log);
  }
}

TEST(ParseMetadata, IgnoresEverythingAfterEnd) {
  const Parsed p = parse(
      "Version\nRevision=1\nEndPart\nDocument\nA=1\nEnd\nDocument\nB=2\nEndPart\n");
  ASSERT_EQ(1, p.doc->documentCount);
  // B=2 comes after End, so it must not be added to the record that is already there.
  EXPECT_EQ(1, p.doc->documents[0]->fieldCount);
  EXPECT_EQ("", p.log);
}

TEST(ParseMetadata, CutsTheRevisionAndKeepsDuplicates) {
  const Parsed p = parse(
      "Version\nRevision=0123456789abcdefXYZ\nEndPart\nDocument\nA=1\na=2\nEnd\n");
  // The value has 19 characters and the revision keeps the first 15.
  EXPECT_EQ("0123456789abcde", p.doc->revision);
  ASSERT_EQ(2, p.doc->documents[0]->fieldCount);
  // "A" and "a" are the same name to the lookup. Both fields stay in the list, and the first one
  // answers.
  EXPECT_STREQ("1", mwp::mwpGetField(p.doc->documents[0].get(), "A"));
}

TEST(NextLine, SplitsOnAnyLineEndAndReportsTheEnd) {
  std::string text = "\r\n  one \r\r\n\ntwo\t\n#c\n;d\r three";
  std::vector<std::string> lines;
  char* next = nullptr;
  // The first call gets the buffer, each later one the position that the call before it stored in
  // next.
  for (char* line = mwp::_mwpNextLine(text.data(), &next); line != nullptr;
       line = mwp::_mwpNextLine(next, &next)) {
    lines.emplace_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), lines);
  EXPECT_EQ(nullptr, next);

  std::string only_comment = "# nothing else";
  // A skipped comment is not handed out as an empty line: with nothing else in the buffer the very
  // first call reports the end.
  EXPECT_EQ(nullptr, mwp::_mwpNextLine(only_comment.data(), &next));
  EXPECT_EQ(nullptr, next);
}

TEST(FindDocument, MatchesNamesWithoutCaseAndFallsBackToUnnamed) {
  const Parsed p = parse(kManifest);
  ASSERT_EQ(2, p.doc->documentCount);
  const mwp::DocumentRecord* named = p.doc->documents[0].get();
  const mwp::DocumentRecord* unnamed = p.doc->documents[1].get();
  EXPECT_EQ(named, mwp::mwpFindDocument(p.doc.get(), "INDEX.HTML"));
  EXPECT_EQ(unnamed, mwp::mwpFindDocument(p.doc.get(), nullptr));
  EXPECT_EQ(unnamed, mwp::mwpFindDocument(p.doc.get(), ""));
  // An unknown name gives null here, not the unnamed document; only a null or empty name asks for
  // that one.
  EXPECT_EQ(nullptr, mwp::mwpFindDocument(p.doc.get(), "missing"));
  EXPECT_EQ(nullptr, mwp::mwpFindDocument(nullptr, nullptr));
  // Info.Format comes first in this document and settles nothing, so the Redirect.Target after it
  // decides.
  EXPECT_EQ(mwp::mwpDocRedirect, unnamed->kind);

  // A "Name" without value counts as no name.
  const Parsed q = parse("Version\nRevision=1\nEndPart\nDocument\nName=\nEndPart\n"
                         "Document\nEnd\n");
  // Both documents count as unnamed here, and the first of them is returned.
  EXPECT_EQ(q.doc->documents[0].get(), mwp::mwpFindDocument(q.doc.get(), nullptr));
}

TEST(GetField, ReturnsNullForMissingEmptyOrValuelessFields) {
  const Parsed p = parse("Version\nRevision=1\nEndPart\nDocument\nInfo.Format=\nX=1\nEnd\n");
  const mwp::DocumentRecord* d = p.doc->documents[0].get();
  // "Info.Format=" is present but has no value, and a caller cannot tell it from a missing field.
  EXPECT_EQ(nullptr, mwp::mwpGetField(d, "Info.Format"));
  EXPECT_EQ(nullptr, mwp::mwpGetField(d, "Y"));
  EXPECT_EQ(nullptr, mwp::mwpGetField(d, ""));
  EXPECT_EQ(nullptr, mwp::mwpGetField(d, nullptr));
  EXPECT_EQ(nullptr, mwp::mwpGetField(nullptr, "X"));
  EXPECT_STREQ("1", mwp::mwpGetField(d, "x"));
}

TEST(GetDocField, DefaultsOnlyWhenTheDocumentExists) {
  const Parsed p = parse(
      "Version\nRevision=1\nEndPart\nDocument\nName=a\nN=42xyz\nB=fF\nC=g1\nD=7\n"
      "Neg=-12\nHuge=99999999999\nEnd\n");
  const MetadataDoc* doc = p.doc.get();
  // Null means that there is no such document, and the default is held back. Once the document is
  // found, a missing field gives the default instead.
  EXPECT_EQ(nullptr, mwp::mwpGetDocField(doc, "nothing", "N", "dflt"));
  EXPECT_EQ(nullptr, mwp::mwpGetDocField(nullptr, "a", "N", "dflt"));
  EXPECT_STREQ("dflt", mwp::mwpGetDocField(doc, "A", "Missing", "dflt"));
  EXPECT_STREQ("42xyz", mwp::mwpGetDocField(doc, "a", "n", "dflt"));

  struct IntCase {
    const char* field;
    int value;
  };
  // Numbers are read from the leading digits: "42xyz" gives 42 and "fF" gives 0, not the default,
  // because the field exists. 99999999999 does not fit and stops at the largest int.
  const IntCase ints[] = {{"N", 42}, {"B", 0}, {"Neg", -12}, {"Huge", 2147483647},
                          {"Missing", -5}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.value, mwp::mwpGetDocFieldInt(doc, "a", c.field, -5));
  }
  // Unlike the string lookup, the integer one gives the default for a missing document as well.
  EXPECT_EQ(-5, mwp::mwpGetDocFieldInt(doc, "nothing", "N", -5));

  // A byte needs two hex digits at the start: "fF" is 255 and "42xyz" is 0x42. "g1" and the single
  // digit "7" give 0, and only a missing field gives the default 9.
  const IntCase bytes[] = {{"B", 255}, {"N", 0x42}, {"C", 0}, {"D", 0}, {"Missing", 9}};
  for (const IntCase& c : bytes) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.value, mwp::mwpGetDocFieldByte(doc, "a", c.field, 9));
  }
}

}  // namespace
