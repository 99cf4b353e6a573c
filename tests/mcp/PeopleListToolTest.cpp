/*
 * Runs the people list tool over a sample library and checks the text it answers with. The first
 * test passes expected texts, with placeholders such as {tz} still in them, to expectTable. The
 * later ones build a ToolFixture from their own voiceprints, make the tool from its provider and
 * call it with JSON arguments. They look at the order of ids, one entry or the start of the
 * answer; the last compares the full text for an empty list.
 */
#include <gtest/gtest.h>

#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

const std::string kAnnaEntry =
    "- `AAAA0001` Anna \u2014 1 meeting \u00b7 last heard {M1} \u00b7 known since {AnnaSince}";
// A person with no meetings has no "last heard" part.
const std::string kBobEntry = "- `BBBB0002` Bob \u2014 0 meetings \u00b7 known since 2026-03-01";
const std::string kNobody =
    "\n\nVorn only knows a person after the user identifies their voice once, in the app. Speakers in transcripts are "
    "still anonymous labels like \"\u53d1\u8a00\u4eba 1\" until then \u2014 those show up in meeting_get and "
    "transcript_get.";

// Limit 0 is raised to 1, so one of two people is shown while the header still counts both. A
// number as name and an order in capitals are ignored without an error.
TEST(PeopleListTool, ListsTheKnownVoices) {
  expectTable(&PeopleListTool::make,
              {
                  {"recent first", "{}", "2 people known by voice \u00b7 {tz}\n\n" + kAnnaEntry + "\n" + kBobEntry},
                  {"by name, filtered", R"({"order_by":"name","name":"O"})",
                   "1 person known by voice \u00b7 name ~ O \u00b7 {tz}\n\n" + kBobEntry},
                  {"limit", R"({"limit":0})",
                   "2 people known by voice \u00b7 {tz}\n\n" + kAnnaEntry +
                       "\n\nShowing 1 of 2. Raise `limit` to see the rest."},
                  {"unusable name and order", R"({"name":7,"order_by":"NAME"})",
                   "2 people known by voice \u00b7 {tz}\n\n" + kAnnaEntry + "\n" + kBobEntry},
                  {"nobody matches", R"({"name":"Carol"})", "No one is recognised by voice yet \u00b7 name ~ Carol \u00b7 {tz}" + kNobody},
              });
}

TEST(PeopleListTool, OrdersAndNamesFromTheVoiceprintList) {
  // Heard: Anna once (in the fixture's weekly sync). The rest were never heard.
  auto person = [](const char* id, const char* name) {
    Voiceprint v;
    v.id = *UUID::parse(id);
    v.name = name;
    v.createdAt = Date{800'000'000};
    return v;
  };
  // Anna, the only one heard, stands third here, so she can lead the default order only through
  // sorting.
  std::vector<Voiceprint> voiceprints{person("00000001-0000-4000-8000-000000000000", "anna"),
                                      person("00000002-0000-4000-8000-000000000000", "Zoe"),
                                      person(kAnna, "Anna"),
                                      person("00000003-0000-4000-8000-000000000000", " Line\r\nbreak\t"),
                                      person("00000004-0000-4000-8000-000000000000", "Anna")};
  ToolFixture fixture("Asia/Shanghai", voiceprints);
  MCPTool tool = PeopleListTool::make(fixture.provider);
  // Skips the four characters of the mark (line feed, dash, blank, backtick) and takes the eight
  // after them, so the order of entries reads as one string.
  auto ids = [&](const std::string& arguments) {
    std::string text = fixture.call(tool, arguments), order;
    for (std::size_t at = text.find("\n- `"); at != std::string::npos; at = text.find("\n- `", at + 1)) {
      order += text.substr(at + 4, 8) + " ";
    }
    return order;
  };
  struct Row {
    const char* arguments;
    const char* order;
  };
  // The leading blank of " Line" takes part in the sort. It is below the letters, which puts
  // 00000003 last by frequency and first by name.
  const Row rows[] = {
      // Never heard: in the voiceprint list's order, after everybody heard.
      {R"({})", "AAAA0001 00000001 00000002 00000003 00000004 "},
      // Equal counts: names descending by code point (lower case first).
      {R"({"order_by":"frequency"})", "AAAA0001 00000001 00000002 00000004 00000003 "},
      // anna and Anna compare equal and keep the list's order.
      {R"({"order_by":"name"})", "00000003 00000001 AAAA0001 00000004 00000002 "},
  };
  for (const auto& row : rows) EXPECT_EQ(ids(row.arguments), row.order) << row.arguments;
  // When the name is shown, its line break becomes one blank and the outer blanks go.
  EXPECT_NE(fixture.call(tool, R"({"name":"line"})").find("\n- `00000003` Line break \u2014 0 meetings"),
            std::string::npos);
}

TEST(PeopleListTool, TheNameFilterIgnoresCaseAndHowAccentsAreSpelled) {
  Voiceprint renee;
  renee.id = *UUID::parse("00000005-0000-4000-8000-000000000000");
  renee.name = "Rene\u0301e";  // e and a combining acute
  renee.createdAt = Date{800'000'000};
  ToolFixture fixture("Asia/Shanghai", {renee});
  MCPTool tool = PeopleListTool::make(fixture.provider);
  for (const char* name : {"REN\u00c9E", "ren\u00e9e", "Rene\u0301e"}) {
    std::string arguments = std::string(R"({"name":")") + name + "\"}";
    EXPECT_TRUE(fixture.call(tool, arguments).starts_with("1 person known by voice")) << name;
  }
}

TEST(PeopleListTool, WithoutVoiceprintsSaysHowPeopleBecomeKnown) {
  ToolFixture fixture("Asia/Shanghai", {});
  EXPECT_EQ(fixture.call(PeopleListTool::make(fixture.provider), "{}"),
            "No one is recognised by voice yet \u00b7 times in Asia/Shanghai (+08:00)" + kNobody);
}

}  // namespace
}  // namespace vorn::test
