// Cutting and strict decoding of summary replies, and the document system prompt.

#include <gtest/gtest.h>

#include "Infra/Text/Unicode.hpp"
#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using Engine = SummaryEngine;

// This text is the whole message, while the next one is a prefix that the decoder's detail
// follows.
constexpr const char* kNoObject = "响应里没有 JSON 对象";
constexpr const char* kSchema = "纪要 JSON 不符合 schema:";

// The message of the malformedResponse a parse throws, or "ok" when it decodes.
template <class T>
std::string outcome(std::string_view reply) {
  // Other exception types are not caught, so they fail the test instead of passing as an outcome.
  try {
    Engine::parse<T>(reply);
    return "ok";
  } catch (const ProviderError& error) {
    return testing::malformedMessage(error);
  }
}

// The brackets balance, so the depth is the sole difficulty for the decoder.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The cut runs from the first opening to the last closing brace, and what lies between must decode
// as one object. That is why a fence or a preface does no harm, but a later remark with a brace,
// or a second object, ends in the schema message. When no closing brace follows the first opening
// one, the answer is the other message. Integers must be written as such: 12.0 and 1e1 are
// refused, and 9223372036854775808 is one above the 64-bit maximum. The count and limits of ranges
// and evidence are not judged at this stage.
TEST(SummaryReply, CutAndDecodeOutcomes) {
  const std::string schema = kSchema;
  const struct {
    const char* name;
    std::string reply;
    std::string expected;  // "ok", kNoObject, or a prefix of the schema message
  } rows[] = {
      {"bare", R"({"overview":"o"})", "ok"},
      {"fenced", "```json\n{\"overview\": \"o\"}\n```", "ok"},
      {"after a preface", "Here is the summary: {\"overview\": \"o\"} Hope it helps.", "ok"},
      {"a remark holding a brace after", "{\"overview\": \"o\"}\nNote: {x} is omitted}", schema},
      {"two objects", R"({"overview":"a"}{"overview":"b"})", schema},
      {"no brace", "I cannot summarise this.", kNoObject},
      {"the only close before the open", "} and then {", kNoObject},
      {"only an open", "{\"overview\": ", kNoObject},
      {"empty", "", kNoObject},
      {"headline absent", R"({"overview":""})", "ok"},
      {"overview absent", R"({"headline":"h"})", schema + "No value associated with key \"overview\"."},
      {"overview null", R"({"overview":null})", schema + "overview: Expected a string but found null instead."},
      {"evidence as text", R"({"overview":"","takeaways":[{"text":"t","evidence":"12"}]})",
       schema + "takeaways[0].evidence: Expected an integer but found a string instead."},
      {"evidence 12.0", R"({"overview":"","decisions":[{"text":"t","evidence":12.0}]})", schema + "decisions[0].evidence"},
      {"evidence 1e1", R"({"overview":"","openQuestions":[{"text":"t","evidence":1e1}]})", schema},
      {"evidence 2^63", R"({"overview":"","actionItems":[{"text":"t","evidence":9223372036854775808}]})",
       schema + "actionItems[0].evidence: Number 9223372036854775808 does not fit in a 64-bit integer."},
      {"negative evidence", R"({"overview":"","actionItems":[{"text":"t","evidence":-3}]})", "ok"},
      {"range of three", R"({"overview":"","topics":[{"title":"t","range":[1,2,3]}]})", "ok"},
      {"range of text", R"({"overview":"","topics":[{"title":"t","range":"1-2"}]})", schema + "topics[0].range"},
      {"group without points", R"({"overview":"","topics":[{"title":"t","groups":[{"title":"g"}]}]})",
       schema + "topics[0].groups[0]: No value associated with key \"points\"."},
      {"topic without groups", R"({"overview":"","topics":[{"title":"t"}]})", "ok"},
      {"takeaways null", R"({"overview":"","takeaways":null})", "ok"},
      {"one bad element", R"({"overview":"","glossary":[{"term":"a","definition":"b"},{"term":"c"}]})",
       schema + "glossary[1]"},
      {"an object for a string", R"({"overview":{"text":"o"}})", schema},
      {"not an object", R"({"overview":"o"} [1] {})", schema},
      {"nested 10,000 deep", "{\"overview\":\"o\",\"x\":" + nested(10000) + "}", schema},
      {"a lone surrogate", R"({"overview":"\ud800"})", schema},
  };
  for (const auto& row : rows) {
    const std::string got = outcome<Engine::WireDoc>(row.reply);
    // These two outcomes are compared whole. Schema messages are compared from their start, since
    // the rows give their detail in part or not at all.
    if (row.expected == "ok" || row.expected == kNoObject) {
      EXPECT_EQ(got, row.expected) << row.name;
    } else {
      EXPECT_EQ(got.rfind(row.expected, 0), 0u) << row.name << ": " << got;
    }
  }
}

// Unknown keys are skipped, whatever they hold. For optional fields null counts as absent, while
// an empty string or list stays present, and later steps can tell the two apart.
TEST(SummaryReply, DecodesEveryFieldKeepingAbsentApartFromEmpty) {
  const auto doc = Engine::parse<Engine::WireDoc>(R"({
    "overview": "o", "summary": "ignored", "action_items": [{"text": "ignored too"}],
    "takeaways": [{"text": "t", "emphases": ["e"], "evidence": 4}, {"text": " u ", "emphases": null}],
    "topics": [{"title": "T", "range": [1, 2], "groups": [{"title": null, "points": [{"label": "L", "text": "p", "evidence": 0}]}]}],
    "decisions": [],
    "actionItems": [{"text": "a", "assignee": "", "due": null, "evidence": 7}],
    "openQuestions": [{"text": "q"}],
    "glossary": [{"term": "k", "definition": "d"}]})");
  EXPECT_FALSE(doc.headline);
  EXPECT_EQ(doc.overview, "o");
  ASSERT_TRUE(doc.takeaways);
  ASSERT_EQ(doc.takeaways->size(), 2u);
  EXPECT_EQ((*doc.takeaways)[0].emphases, std::vector<std::string>{"e"});
  EXPECT_EQ((*doc.takeaways)[0].evidence, 4);
  EXPECT_EQ((*doc.takeaways)[1].text, " u ") << "texts are taken as they are";
  EXPECT_FALSE((*doc.takeaways)[1].emphases);
  const auto& topic = (*doc.topics)[0];
  EXPECT_EQ(topic.range, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE((*topic.groups)[0].title);
  EXPECT_EQ((*topic.groups)[0].points[0].label, "L");
  ASSERT_TRUE(doc.decisions);
  EXPECT_TRUE(doc.decisions->empty()) << "an empty list stays present";
  ASSERT_EQ(doc.actionItems->size(), 1u) << "snake case is another key";
  // The empty assignee was given, whereas the null due date below counts as not given.
  EXPECT_EQ((*doc.actionItems)[0].assignee, "");
  EXPECT_FALSE((*doc.actionItems)[0].due);
  EXPECT_FALSE((*doc.openQuestions)[0].evidence);
  EXPECT_EQ((*doc.glossary)[0].definition, "d");
  EXPECT_FALSE(Engine::parse<Engine::WireDoc>(R"({"overview":""})").takeaways);
}

// The merge reply has no topics field, so the malformed "topics" value is passed over as an
// unknown key. Part ids are decoded untouched, with the blank in " b2t1" kept; trimming happens
// when the chapters are assembled.
TEST(SummaryReply, MergingReplies) {
  const auto reduce = Engine::parse<Engine::WireReduce>(
      R"({"headline":"h","overview":"o","topics":[{"bad":1}],"chapters":[{"title":"c","parts":["b1t1"," b2t1"]}]})");
  EXPECT_EQ(reduce.headline, "h");
  ASSERT_TRUE(reduce.chapters);
  EXPECT_EQ((*reduce.chapters)[0].parts, (std::vector<std::string>{"b1t1", " b2t1"}));
  // The parts list is required in a chapter: one chapter without it fails the whole reply.
  EXPECT_EQ(outcome<Engine::WireReduce>(R"({"overview":"o","chapters":[{"title":"c"}]})").rfind(kSchema, 0), 0u);
  EXPECT_EQ(outcome<Engine::WireReduce>("好的"), kNoObject);
}

// Five MiB in one string must pass the cut and the decoder. Comparing sizes keeps a failure
// message short.
TEST(SummaryReply, HugeOverviewDecodes) {
  const std::string overview(5 * 1024 * 1024, 'o');
  EXPECT_EQ(Engine::parse<Engine::WireDoc>("{\"overview\":\"" + overview + "\"}").overview.size(), overview.size());
}

// The prompt is the fixed rules followed by one language sentence with nothing added between them,
// so the golden text must end right where that sentence begins. The two counts pin the golden file
// itself: a change to the rules has to update them too.
TEST(SummaryReply, DocumentSystemPrompt) {
  const std::string rules = testing::golden("doc-rules.txt");
  EXPECT_EQ(Unicode::characterCount(rules), 2244u);
  EXPECT_EQ(testing::splitLines(rules).size(), 34u);

  EXPECT_EQ(Engine::docSystemPrompt("en"), rules + "All output text must be in English.");
  // Only the exact code "en" selects English here; the regional and upper-case forms fall back to
  // Chinese.
  for (const char* language : {"zh", "EN", "", "en-US"}) {
    EXPECT_EQ(Engine::docSystemPrompt(language), rules + "所有输出文本使用中文(专名/术语保留原文)。") << language;
  }
}

}  // namespace
}  // namespace vorn
