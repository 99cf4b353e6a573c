// The grounding check: numbers, Latin terms, assignees and glossary terms looked up in the
// live text of the transcript.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Engines/Summary/SummaryGrounding.hpp"
#include "Infra/Text/EvalText.hpp"
#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using SummaryGrounding::Entity;
using Kind = SummaryGrounding::Entity::Kind;
using Strings = std::vector<std::string>;

// Exercises the check that a summary's facts occur in the transcript. SummaryGrounding::check
// collects numbers, Latin terms, assignees and glossary terms, looks each up in the normalised
// live text, and reports a total and the misses. The helpers here build its inputs: a transcript
// with one line per second, all by speaker 1, and a summary holding just an overview. Separate
// tests cover the steps beneath it, namely spelled readings of numbers, term extraction and the
// list of texts searched. The final tests cover huge numbers and compare the lookups with a plain
// scan.
Transcript spoken(std::vector<std::string> lines, std::vector<std::string> speakers = {"A"}) {
  Transcript t;
  for (std::size_t k = 0; k < speakers.size(); ++k) t.speakers.push_back(testing::speaker(k + 1, speakers[k]));
  for (std::size_t k = 0; k < lines.size(); ++k) {
    t.utterances.push_back(testing::line(1, static_cast<std::int64_t>(k) * 1000, std::move(lines[k])));
  }
  return t;
}

SummaryDoc overview(std::string text) {
  SummaryDoc doc;
  doc.overview = std::move(text);
  return doc;
}

// The six entities are the terms OpenAI, GPT-4o and Update, the numbers 4 and 50%, and the
// assignee Alice. 50% is found through its reading 百分之五十, and Alice through the speaker name
// despite the case. Only Update is nowhere, which leaves 5 of 6.
TEST(SummaryGrounding, WorkedExample) {
  const SummaryDoc doc = overview("OpenAI 的 GPT-4o 价格下降 50%");
  const std::vector<ActionItem> items{ActionItem{.text = "Update pricing page", .assignee = "Alice"}};
  const Transcript transcript = spoken({"OpenAI 的 GPT-4o 降价百分之五十"}, {"alice"});

  // Digits become Chinese numerals and Latin text is lowercased, so "4o" gives 四 and o. This lets
  // a digit in the summary match a spoken numeral.
  EXPECT_EQ(EvalText::normalizeMixed(transcript.utterances[0].rawText),
            (Strings{"openai", "的", "gpt", "四", "o", "降", "价", "百", "分", "之", "五", "十"}));
  const auto report = SummaryGrounding::check(doc, items, nullptr, transcript);
  EXPECT_EQ(report.total, 6);
  EXPECT_EQ(report.misses, (std::vector<Entity>{{Kind::latinTerm, "Update"}}));
  EXPECT_EQ(report.groundedCount(), 5);
  EXPECT_DOUBLE_EQ(report.rate(), 5.0 / 6.0);
}

TEST(SummaryGrounding, Readings) {
  struct Row {
    std::string number;
    Strings expected;
  };
  // The number as written comes first, then its spellings. A 2 before 百, 千 or 万 may be 两 or 二, but
  // before 十 it is just 二, so 22222 has 2 × 2 × 2 = 8 spellings. 10 to 19 drop the leading 一,
  // while 110 keeps it as 一百一十. 99999 is still spelled out; 100000, with or without a fraction,
  // has only its digits. A lone "%" or "." comes back unchanged.
  const std::vector<Row> rows{
      {"0", {"0", "零"}},
      {"7", {"7", "七"}},
      {"10", {"10", "十"}},
      {"12", {"12", "十二"}},
      {"15", {"15", "十五"}},
      {"20", {"20", "二十"}},
      {"105", {"105", "一百零五"}},
      {"110", {"110", "一百一十"}},
      {"200", {"200", "两百", "二百"}},
      {"1010", {"1010", "一千零一十"}},
      {"1234", {"1234", "一千两百三十四", "一千二百三十四"}},
      {"2024", {"2024", "两千零二十四", "二千零二十四"}},
      {"10001", {"10001", "一万零一"}},
      {"22222",
       {"22222", "两万两千两百二十二", "两万两千二百二十二", "两万二千两百二十二", "两万二千二百二十二",
        "二万两千两百二十二", "二万两千二百二十二", "二万二千两百二十二", "二万二千二百二十二"}},
      {"99999", {"99999", "九万九千九百九十九"}},
      {"007", {"007", "七"}},
      {"3.14", {"3.14", "三点一四"}},
      {"0.5", {"0.5", "零点五"}},
      {"50%", {"50%", "百分之五十"}},
      {"12.5%", {"12.5%", "百分之十二点五"}},
      {"100000", {"100000"}},
      {"100000.5%", {"100000.5%"}},
      {"123456789012345678901234567890", {"123456789012345678901234567890"}},
      {"%", {"%"}},
      {".", {"."}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SummaryGrounding::readings(row.number), row.expected) << row.number;
  }
}

TEST(SummaryGrounding, LatinTerms) {
  struct Row {
    std::string text;
    Strings expected;
  };
  // A word counts if it has a capital anywhere, as in iOS, and neighbouring words join into one
  // term. Spaces between them shrink to one, while a comma, a line break, a Chinese character or a
  // lower-case word ends the term. Repeats inside a run stay, so "Apple Apple" is one term.
  const std::vector<Row> rows{
      {"We met Google Cloud and iOS teams", {"We", "Google Cloud", "iOS"}},
      {"OpenAI, Anthropic", {"OpenAI", "Anthropic"}},
      {"Q3 OKR review", {"Q3 OKR"}},
      {"GPT-4o 价格", {"GPT-4o"}},
      {"Google  Cloud", {"Google Cloud"}},
      {"Google\nCloud", {"Google", "Cloud"}},
      {"连接 Wi-Fi 和 Bluetooth", {"Wi-Fi", "Bluetooth"}},
      {"Google云Cloud", {"Google", "Cloud"}},
      {"Alice's OKR done Bob", {"Alice's OKR", "Bob"}},
      {"Apple Apple", {"Apple Apple"}},
      {"all lower case", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SummaryGrounding::extractLatinTerms(row.text), row.expected) << row.text;
  }
}

TEST(SummaryGrounding, FreeTextsInOrder) {
  SummaryDoc doc;
  doc.headline = "h";
  doc.overview = "";
  doc.takeaways = {SummaryBullet{.text = "t"}};
  doc.topics = {SummaryTopic{.title = "T",
                             .groups = {SummaryGroup{.title = "g",
                                                     .points = {SummaryPoint{.label = "l", .text = "p"},
                                                                SummaryPoint{.label = std::nullopt, .text = " "}}}}}};
  doc.decisions = {SummaryBullet{.text = "d"}};
  doc.openQuestions = {SummaryBullet{.text = "q"}};
  doc.glossary = {GlossaryTerm{.term = "G"}};
  const std::vector<ActionItem> items{ActionItem{.text = "a", .assignee = "X", .due = "Fri"}, ActionItem{.text = "b"}};
  // Empty texts are left out, but a single space is kept. The assignee X and the glossary term G
  // are missing because they are entities in their own right, not texts to search for numbers and
  // terms. To-dos, each with its due text, come between decisions and open questions.
  EXPECT_EQ(SummaryGrounding::freeTexts(doc, items, nullptr),
            (Strings{"h", "t", "T", "g", "l", "p", " ", "d", "a", "Fri", "b", "q"}));
}

// Each row: a summary (overview, action items, glossary) against the transcript's lines.
TEST(SummaryGrounding, Checks) {
  struct Row {
    std::string name;
    SummaryDoc doc;
    std::vector<ActionItem> items;
    Transcript transcript;
    std::int64_t total;
    std::vector<Entity> misses;
  };
  // Kafka counts once as a Latin term from the overview and once as a glossary term, so the total
  // is 2. The empty glossary term adds nothing.
  SummaryDoc glossary = overview("Kafka 上线");
  glossary.glossary = {GlossaryTerm{.term = "Kafka"}, GlossaryTerm{.term = ""}};
  // "Ready" was edited away, "Kafka" is only in an echo, "Flink" only in a deleted line.
  Transcript hidden = spoken({"Redis 已经 Ready", "Kafka", "Flink"});
  hidden.utterances[1] = testing::echo(hidden.utterances[1]);
  hidden.utterances[2] = testing::deleted(hidden.utterances[2]);
  // The edited text replaces the raw one in the lookup, so Done is found and Ready is not.
  hidden.utterances[0].editedText = "Redis 已经 Done";
  // Commas are removed before the lookup, so a miss for "1,234" is reported as "1234". A term must
  // match as one unbroken stretch: in "gpt 和 4o" the 和 splits GPT-4o, though its 4 is still found.
  // 12.5% is satisfied by 一二五 alone, so neither the point nor the sign needs a counterpart. 200000
  // has no spelled reading, so 二十万 does not ground it.
  const std::vector<Row> rows{
      {"nothing to check", overview("一切都好,没有问题。"), {ActionItem{.text = "跟进", .assignee = ""}}, spoken({"好"}), 0, {}},
      {"thousands commas", overview("预算 1,234 元"), {}, spoken({"预算 1234"}), 1, {}},
      {"spelled thousands", overview("预算 1,234 元"), {}, spoken({"预算一千二百三十四"}), 1, {}},
      {"a prefix is not the number", overview("预算 1,234 元"), {}, spoken({"预算一千二百"}), 1, {{Kind::number, "1234"}}},
      {"percent spelled", overview("增长 12.5%"), {}, spoken({"增长百分之十二点五"}), 1, {}},
      {"percent digits", overview("增长 12.5%"), {}, spoken({"一二五"}), 1, {}},
      {"term and its number", overview("GPT-4o"), {}, spoken({"gpt 4 o"}), 2, {}},
      {"term split apart", overview("GPT-4o"), {}, spoken({"gpt 和 4o"}), 2, {{Kind::latinTerm, "GPT-4o"}}},
      {"case of terms", overview("We agreed"), {}, spoken({"we agreed"}), 1, {}},
      {"Q3 OKR", overview("Q3 OKR review"), {}, spoken({"q 三 okr"}), 2, {}},
      {"assignee by speaker name", overview("好"), {ActionItem{.text = "跟进", .assignee = "ＡＬＩＣＥ"}}, spoken({"好"}, {"alice"}), 1, {}},
      {"assignee spoken", overview(""), {ActionItem{.text = "x", .assignee = "Bob"}}, spoken({"bob 来"}), 1, {}},
      {"assignee unknown", overview(""), {ActionItem{.text = "x", .assignee = "Bob"}}, spoken({"好"}), 1, {{Kind::assignee, "Bob"}}},
      {"same number twice", overview("3 个 3 个"), {}, spoken({"三"}), 1, {}},
      {"term and glossary count twice", glossary, {}, spoken({"上线"}), 2,
       {{Kind::latinTerm, "Kafka"}, {Kind::glossaryTerm, "Kafka"}}},
      {"echo, deleted and edited lines", overview("Redis. Ready. Done. Kafka. Flink."), {}, hidden, 5,
       {{Kind::latinTerm, "Ready"}, {Kind::latinTerm, "Kafka"}, {Kind::latinTerm, "Flink"}}},
      {"due is a free text", overview(""), {ActionItem{.text = "x", .due = "周五 5 点"}}, spoken({"五点"}), 1, {}},
      {"integer past 64 bits", overview("编号 123456789012345678901234567890"), {},
       spoken({"123456789012345678901234567890"}), 1, {}},
      {"large integer only by digits", overview("共 200000 人"), {}, spoken({"二十万"}), 1, {{Kind::number, "200000"}}},
  };
  for (const Row& row : rows) {
    const auto report = SummaryGrounding::check(row.doc, row.items, nullptr, row.transcript);
    EXPECT_EQ(report.total, row.total) << row.name;
    EXPECT_EQ(report.misses, row.misses) << row.name;
    // With nothing to check the rate is defined as 1.0, not the result of 0 / 0.
    if (row.total == 0) {
      EXPECT_EQ(report.rate(), 1.0) << row.name;
    }
  }
}

TEST(SummaryGrounding, BoardTextsAreExamined) {
  SummaryBoard board;
  // The summary itself is empty, so both entities, Launch and 3, can come only from the board's
  // headline.
  board.blocks.push_back(BoardBlock(HeroBlock{.id = testing::uuid(1), .headline = "Launch 3 regions", .overview = ""}));
  const auto report = SummaryGrounding::check(SummaryDoc{}, {}, &board, spoken({"launch 三个区域"}));
  EXPECT_EQ(report.total, 2);
  EXPECT_TRUE(report.misses.empty());
}

TEST(SummaryGrounding, EndsOnHugeNumbers) {
  // 1 << 20 is 1,048,576 digits forming a single number. The check has to finish on it, and the
  // miss must carry the full text.
  const std::string digits(1 << 20, '7');
  const auto report = SummaryGrounding::check(overview("编号 " + digits + " 完"), {}, nullptr, spoken({"七七七"}));
  EXPECT_EQ(report.total, 1);
  ASSERT_EQ(report.misses.size(), 1u);
  EXPECT_EQ(report.misses[0].text.size(), digits.size());

  // Forty digits exceed any 64-bit integer, so this match has to be made on the digits themselves.
  const auto grounded = SummaryGrounding::check(overview("x " + std::string(40, '9')), {}, nullptr,
                                                spoken({std::string(40, '9')}));
  EXPECT_TRUE(grounded.misses.empty());
}

// The lookups index the transcript; they must find exactly what a scan of every window
// finds, also at the very end and with needles as long as the transcript.
TEST(SummaryGrounding, LookupsEqualTheWindowScan) {
  // A fixed seed gives the same 200 rounds on each run, so a failure can be repeated.
  std::mt19937 random(29);
  // The last two entries are the same letter, once as a single code point and once as e plus a
  // combining accent, so both forms go through normalisation.
  const Strings alphabet{"a", "b", "Ab", "一", "二", "é", "e\u0301"};
  for (int round = 0; round < 200; ++round) {
    std::string spokenText;
    // From 0 to 7 words against terms of 1 to 3 words, so the transcript may be empty, shorter
    // than a term or exactly as long.
    const int length = static_cast<int>(random() % 8);
    for (int k = 0; k < length; ++k) spokenText += alphabet[random() % alphabet.size()] + " ";
    SummaryDoc doc;
    for (int term = 0; term < 6; ++term) {
      std::string text;
      const int words = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < words; ++k) text += alphabet[random() % alphabet.size()] + " ";
      doc.glossary.push_back(GlossaryTerm{.term = text});
    }
    const Transcript transcript = spoken({spokenText});
    const auto report = SummaryGrounding::check(doc, {}, nullptr, transcript);
    const auto hay = EvalText::normalizeMixed(spokenText);
    std::vector<Entity> expected;
    std::set<std::string> seen;
    for (const auto& entry : doc.glossary) {
      // The check counts a repeated term once, so the expected list skips repeats too. The key is
      // the text before normalisation, so the two forms of é remain separate terms.
      if (!seen.insert(entry.term).second) continue;
      // The reference answer: a direct search for the term's tokens as an unbroken run. Misses are
      // gathered in glossary order, because the comparison below is sensitive to order.
      if (!EvalText::containsSubsequence(hay, EvalText::normalizeMixed(entry.term))) {
        expected.push_back({Kind::glossaryTerm, entry.term});
      }
    }
    ASSERT_EQ(report.misses, expected) << "transcript: " << spokenText;
  }
}

}  // namespace
}  // namespace vorn
