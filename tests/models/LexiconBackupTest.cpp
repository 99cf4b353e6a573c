// The lexicon backup document: its bytes and what it refuses to read.

#include <gtest/gtest.h>

#include "Models/Lexicon/LexiconBackup.hpp"

namespace vorn {
namespace {

// The first item has every optional field set and the second has none, so the text shows both
// forms. The fields are given in another order than the sorted keys of the output.
TEST(LexiconBackup, WritesSortedPrettyJSONWithOnlyThePresentKeys) {
  LexiconBackup backup{.version = 1,
                       .entries = {{.surface = "北京",
                                    .reading = "beijing",
                                    .lang = "zh",
                                    .source = "speaker",
                                    .starred = true,
                                    .aliases = std::vector<std::string>{"背景", "a/b"},
                                    .rejected = std::vector<std::string>{}},
                                   {.surface = "Zoom"}}};
  // An absent field leaves out its key, while an empty list is written as []. The slash and the
  // Chinese characters appear as they are, without escapes.
  EXPECT_EQ(backup.documentBytes(),
            "{\n"
            "  \"entries\" : [\n"
            "    {\n"
            "      \"aliases\" : [\n"
            "        \"背景\",\n"
            "        \"a/b\"\n"
            "      ],\n"
            "      \"lang\" : \"zh\",\n"
            "      \"reading\" : \"beijing\",\n"
            "      \"rejected\" : [],\n"
            "      \"source\" : \"speaker\",\n"
            "      \"starred\" : true,\n"
            "      \"surface\" : \"北京\"\n"
            "    },\n"
            "    {\n"
            "      \"surface\" : \"Zoom\"\n"
            "    }\n"
            "  ],\n"
            "  \"version\" : 1\n"
            "}");
  // Reading restores an equal value, so the empty list of rejected forms does not turn into an
  // absent one.
  EXPECT_EQ(LexiconBackup::fromDocument(backup.documentBytes()), backup);

  // Bytes that are not UTF-8 cannot reach JSON text; they come out as U+FFFD.
  LexiconBackup broken{.version = 1, .entries = {{.surface = "a\xFF"}}};
  // The byte 0xFF cannot occur in UTF-8. EF BF BD is U+FFFD in UTF-8, so such a surface does not
  // survive the round trip unchanged.
  EXPECT_EQ(LexiconBackup::fromDocument(broken.documentBytes()).entries[0].surface, "a\xEF\xBF\xBD");
}

// Reading is lenient about what it does not know: a higher version and extra keys at both levels
// are accepted, and null in an optional field means the same as no key.
TEST(LexiconBackup, ReadsAnyVersionAndAbsentOrNullOptionals) {
  auto backup = LexiconBackup::fromDocument(
      R"({"version":2,"extra":{"x":1},"entries":[{"surface":" Zoom ","lang":null,"aliases":null,"note":"x"},)"
      R"({"surface":"Acme","source":"MANUAL","starred":false,"aliases":["akme"],"rejected":["acne"]}]})");
  EXPECT_EQ(backup.version, 2);
  ASSERT_EQ(backup.entries.size(), 2u);
  // The spaces around the surface stay. Nothing is trimmed while reading.
  EXPECT_EQ(backup.entries[0], (LexiconBackup::Item{.surface = " Zoom "}));
  // Values are taken as written, so "MANUAL" keeps its capitals and an explicit false stays set
  // and does not become absent.
  EXPECT_EQ(backup.entries[1], (LexiconBackup::Item{.surface = "Acme",
                                                    .source = "MANUAL",
                                                    .starred = false,
                                                    .aliases = std::vector<std::string>{"akme"},
                                                    .rejected = std::vector<std::string>{"acne"}}));
  EXPECT_TRUE(LexiconBackup::fromDocument(R"({"version":1,"entries":[]})").entries.empty());
}

// Nothing is converted or skipped: a version "1" or 1.5 is refused, and one bad item, such as the
// 7 after a good entry, refuses the whole document.
TEST(LexiconBackup, RefusesDocumentsThatAreNoBackup) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"entries":[]})",                                          // no version
      R"({"version":null,"entries":[]})",
      R"({"version":"1","entries":[]})",
      R"({"version":1.5,"entries":[]})",
      R"({"version":1})",                                           // no entries
      R"({"version":1,"entries":null})",
      R"({"version":1,"entries":{}})",
      R"({"version":1,"entries":[{}]})",                            // an item without surface
      R"({"version":1,"entries":[{"surface":null}]})",
      R"({"version":1,"entries":[{"surface":5}]})",
      R"({"version":1,"entries":[{"surface":"a","starred":"yes"}]})",
      R"({"version":1,"entries":[{"surface":"a","aliases":[1]}]})",
      R"({"version":1,"entries":[{"surface":"a","rejected":"b"}]})",
      R"({"version":1,"entries":[{"surface":"a","lang":3}]})",
      R"({"version":1,"entries":[{"surface":"a"},7]})",
  };
  // Broken JSON and well-formed JSON of the wrong shape throw the same type, so a caller needs one
  // handler for both.
  for (const char* document : bad) EXPECT_THROW(LexiconBackup::fromDocument(document), JSONDecodingError) << document;
}

}  // namespace
}  // namespace vorn
