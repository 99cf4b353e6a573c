// Whole runs against the loopback model service: one call, the chunk map and the merge.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Engines/Lexicon/LexiconPrompt.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "summary/ModelServiceFixture.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Engine = SummaryEngine;
using Stage = SummaryEngine::Stage;
using testing::member;
using testing::ReceivedRequest;
using testing::ScriptedReply;

// The chunk number a chunk request names, 0 for any other request.
int chunkOf(const ReceivedRequest& request) {
  // The mark ends just before the chunk number, and the conversion stops at the slash after it:
  // "2/3" gives 2.
  const std::string input = member(request, "input");
  const std::string mark = "(这是长会议的第 ";
  const std::size_t at = input.find(mark);
  return at == std::string::npos ? 0 : std::stoi(input.substr(at + mark.size()));
}

// The chapter list heading is part of the merge input and absent from chunk inputs, which lets one
// responder serve both kinds of request.
bool isMerge(const ReceivedRequest& request) { return member(request, "input").find("【章节清单】") != std::string::npos; }

ScriptedReply replyWith(const std::string& text) { return ScriptedReply::json(200, testing::generationReply(text)); }

// A chunk reply naming its chunk k; evidence 1 lies in the second chunk of a two-line meeting.
std::string chunkReply(int k) {
  // The fence makes whole runs pass through the cut as well. The number k appears in each text, so
  // a test can see which chunk a piece of the result came from, and the topic covers the single
  // line k - 1.
  return "```json\n{\"overview\": \"第" + std::to_string(k) + "段\", \"takeaways\": [{\"text\": \"t" + std::to_string(k) +
         "\", \"evidence\": 1}], \"topics\": [{\"title\": \"T" + std::to_string(k) + "\", \"range\": [" +
         std::to_string(k - 1) + ", " + std::to_string(k - 1) + "], \"groups\": [{\"points\": [{\"text\": \"p" +
         std::to_string(k) + "\"}]}]}]}\n```";
}

// The stages a run reports, and a bounded wait for one to arrive.
class StageLog {
 public:
  // The handler keeps a pointer to this log, so the log must outlive the run. Stages may arrive
  // from another thread than the one that reads them, hence the lock.
  Engine::StageHandler handler() {
    return [this](const Stage& stage) {
      std::lock_guard lock(mutex_);
      stages_.push_back(stage);
      changed_.notify_all();
    };
  }
  bool waitFor(const Stage& stage) {
    std::unique_lock lock(mutex_);
    // The whole history is searched, not just the newest entry, so a stage reported before the
    // wait began is found too. After ten seconds without it the result is false, and the caller's
    // assertion ends the test instead of hanging.
    return changed_.wait_for(lock, 10s, [&] { return std::find(stages_.begin(), stages_.end(), stage) != stages_.end(); });
  }
  std::vector<Stage> stages() {
    std::lock_guard lock(mutex_);
    return stages_;
  }
  // The done count of the last mapping stage reported, 0 before any.
  std::int64_t finishedChunks() {
    std::lock_guard lock(mutex_);
    // The walk goes backwards to find the latest mapping stage even when a reducing stage follows
    // it.
    for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
      if (const auto* mapping = std::get_if<Stage::mapping>(&it->value)) return mapping->done;
    }
    return 0;
  }

 private:
  // Guards the stage list; each reader and writer above takes it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Stage> stages_;
};

// The count starts at 0, before any chunk is finished, so n chunks give n + 1 mapping stages and
// then the reducing one. For 2 chunks that is 0/2, 1/2, 2/2, reducing.
std::vector<Stage> mappingThenReducing(std::int64_t n) {
  std::vector<Stage> stages;
  for (std::int64_t k = 0; k <= n; ++k) stages.push_back(Stage::mapping{k, n});
  stages.push_back(Stage::reducing{});
  return stages;
}

class SummaryRun : public testing::ModelServiceTest {
 protected:
  // `count` lines of `chars` characters each; lines of 13,000 are one chunk each under the
  // store's budget of 24,000.
  static Transcript meeting(std::size_t count, std::size_t chars = 13000) {
    Transcript t = testing::transcriptOf(count, chars);
    // The second speaker says nothing in these meetings, but still appears in the speaker line of
    // the board digest.
    t.speakers.push_back(testing::speaker(2, "B"));
    return t;
  }
};

// A transcript that fits one chunk takes the direct path: one request, no stage reports, no board
// digest. The reply starts with a preface, so the JSON object has to be cut out of it.
TEST_F(SummaryRun, ShortMeetingIsOneJsonModeCall) {
  server_.enqueue(replyWith(R"(Here you go: {"headline": "H", "overview": "O",
      "takeaways": [{"text": "t", "evidence": 1}], "actionItems": [{"text": "a", "evidence": 0}]})"));
  Transcript t = meeting(3, 4);
  // The echo goes in between the first two lines. It must shift no number: evidence 1 still means
  // the line that starts at 1000 ms.
  t.utterances.insert(t.utterances.begin() + 1, testing::echo(testing::line(2, 500, "echo")));
  StageLog log;
  const auto outcome = engine().generateDocOutcome(t, "T", log.handler());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_NE(requests[0].body.find(R"("text":{"format":{"type":"json_object"}})"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"("reasoning":{"effort":"none"},"temperature":0.3,"max_output_tokens":16384)"),
            std::string::npos)
      << requests[0].body;
  const std::string instructions = member(requests[0], "instructions");
  EXPECT_EQ(instructions, Engine::docSystemPrompt("zh"));
  EXPECT_TRUE(instructions.ends_with("\n- 所有输出文本使用中文(专名/术语保留原文)。"));
  EXPECT_EQ(member(requests[0], "input"),
            "会议标题:T\n\n逐字稿:\n[0] [00:00] A: xxxx\n[1] [00:01] A: xxxx\n[2] [00:02] A: xxxx\n\n请按 schema 生成 JSON 纪要。");

  EXPECT_TRUE(log.stages().empty());
  EXPECT_EQ(outcome.boardDigest, std::nullopt);
  EXPECT_EQ(outcome.result.doc.headline, "H");
  EXPECT_EQ(outcome.result.doc.takeaways[0].evidence, (EvidenceRef{1000, 2000})) << "numbered over live lines only";
  EXPECT_EQ(outcome.result.actionItems[0].sourceSpeakerID, testing::uuid(1));
}

TEST_F(SummaryRun, GlossaryBlockFollowsTheLanguageLine) {
  server_.respond([](const ReceivedRequest&) { return replyWith(R"({"overview": ""})"); });
  Engine::Options options = testing::storeOptions("en");
  options.lexiconTerms = {{"Vorn", {"born"}}};
  // Without an effort the request must leave out the reasoning object altogether, which is checked
  // below.
  options.effort = std::nullopt;
  engine(options).generateDoc(meeting(1, 4), "");
  const auto request = server_.requests().at(0);
  EXPECT_EQ(member(request, "instructions"),
            Engine::docSystemPrompt("en") + LexiconPrompt::block(options.lexiconTerms, "en"));
  EXPECT_EQ(request.body.find("reasoning"), std::string::npos);
  // The language option changes the instructions; the labels of the user input stay Chinese.
  EXPECT_TRUE(member(request, "input").starts_with("会议标题:\n\n逐字稿:\n"));
}

TEST_F(SummaryRun, TwoChunksThenTheMerge) {
  server_.respond([](const ReceivedRequest& request) {
    if (isMerge(request)) {
      // The merge cites 1, which it was shown, and 0, which it was not, so one of its two
      // takeaways must lose its evidence.
      return replyWith(R"({"headline": "全场", "overview": "O", "takeaways": [{"text": "kept", "evidence": 1}, {"text": "lost", "evidence": 0}],
                           "chapters": [{"title": "合并", "parts": ["b1t1", "b2t1"]}]})");
    }
    return replyWith(chunkReply(chunkOf(request)));
  });
  StageLog log;
  const Transcript t = meeting(2);
  const auto outcome = engine().generateDocOutcome(t, "周会", log.handler());

  EXPECT_EQ(log.stages(), mappingThenReducing(2));
  const auto requests = server_.requests();
  // The merge starts after both chunks are done and is therefore the last request. The first two
  // may arrive in either order, so the test does not index them.
  ASSERT_EQ(requests.size(), 3u);
  const std::string merge = member(requests[2], "input");
  EXPECT_TRUE(isMerge(requests[2]));
  EXPECT_EQ(member(requests[2], "instructions"), Engine::reducePrompt("zh"));
  // Chunk 1 (line 0) lost its evidence 1; chunk 2 (line 1) kept it.
  EXPECT_NE(merge.find("── 第 1/2 段 ──\noverview: 第1段\ntakeaways:\n- t1\n\n── 第 2/2 段 ──\noverview: 第2段\n"
                       "takeaways:\n- (evidence 1) t2"),
            std::string::npos)
      << merge;
  // The topic ranges [0, 0] and [1, 1] lie inside their own chunks and so reach the merge
  // unchanged.
  EXPECT_NE(merge.find("b1t1 | [0-0] | T1 | p1\nb2t1 | [1-1] | T2 | p2"), std::string::npos);

  const SummaryDoc& doc = outcome.result.doc;
  EXPECT_EQ(doc.headline, "全场");
  ASSERT_EQ(doc.takeaways.size(), 2u);
  EXPECT_EQ(doc.takeaways[0].evidence, (EvidenceRef{1000, 2000}));
  EXPECT_EQ(doc.takeaways[1].evidence, std::nullopt) << "0 was not printed to the merge";
  ASSERT_EQ(doc.topics.size(), 1u);
  EXPECT_EQ(doc.topics[0].timeRange, (EvidenceRef{0, 2000}));
  // The digest is taken after the whitelist check: "lost" is printed without a number. The chapter
  // shows the points of both chunks.
  EXPECT_EQ(outcome.boardDigest, "发言人:A、B\n标题:全场\n导语:O\n核心结论:\n- (evidence 1) kept\n- lost\n"
                                 "章节:\n1. [0-1] 合并\n   - p1\n   - p2");
}

TEST_F(SummaryRun, ChunksCarryTheirPositionAndBoundary) {
  server_.respond([](const ReceivedRequest& request) {
    return replyWith(isMerge(request) ? R"({"overview": "O"})" : R"({"overview": "c"})");
  });
  // Each line is a little over 1,000 characters, so a chunk holds about 23 of them and the chunks
  // overlap. The test computes lines and ranges with the engine's own functions and compares the
  // sent inputs with them.
  const Transcript t = meeting(90, 1000);
  const Engine e = engine();
  const auto lines = Engine::numberedLines(Engine::liveUtterances(t), t.speakers);
  const auto ranges = e.chunkRanges(lines);
  ASSERT_EQ(ranges.size(), 5u);
  e.generateDoc(t, "T");

  std::vector<std::string> inputs(5);
  for (const auto& request : server_.requests()) {
    // Inputs are filed by the chunk number they name, because arrival order is not fixed. The
    // merge yields 0 and is skipped.
    if (const int k = chunkOf(request)) inputs.at(static_cast<std::size_t>(k - 1)) = member(request, "input");
  }
  for (std::size_t i = 0; i < 5; ++i) {
    const std::vector<std::string> chunkLines(lines.begin() + ranges[i].lower, lines.begin() + ranges[i].upper);
    // The boundary is the previous chunk's upper end: lines numbered below it are repeats for
    // context. The first chunk has none.
    const auto boundary = i == 0 ? std::nullopt : std::optional<std::int64_t>(ranges[i - 1].upper);
    EXPECT_EQ(inputs[i], Engine::userPrompt("T", chunkLines, std::pair<std::int64_t, std::int64_t>(i + 1, 5), boundary))
        << "chunk " << i + 1;
  }
  // The comparison above uses the prompt function itself, so this line also checks the boundary
  // text as written.
  EXPECT_NE(inputs[1].find("(行编号小于 " + std::to_string(ranges[0].upper) + " 的行是上一段的结尾"), std::string::npos);
}

// Each chunk reply waits behind its own gate, so the test decides the order in which calls finish
// and can observe when the next one starts.
TEST_F(SummaryRun, AtMostThreeChunksInFlightStartedInOrder) {
  StageLog log;
  std::mutex mutex;
  // Each chunk request as it arrives, with the chunk calls finished by the time it is
  // answered (at least as many as when it was sent). The server's own gauge may still count
  // a reply its client already has, so it can read one more than the run has in flight.
  std::vector<std::pair<int, std::int64_t>> arrivals;
  server_.respond([&](const ReceivedRequest& request) {
    if (isMerge(request)) return replyWith(R"({"overview": "O"})");
    const int k = chunkOf(request);
    {
      // Requests can be handled at the same time, so the list needs a lock of its own.
      std::lock_guard lock(mutex);
      arrivals.emplace_back(k, log.finishedChunks());
    }
    ScriptedReply reply = replyWith(chunkReply(k));
    reply.gate = "chunk-" + std::to_string(k);
    return reply;
  });
  const Engine e = engine();
  const Transcript t = meeting(5);
  // The run goes into a task so that this thread is free to open gates. It refers to the engine,
  // transcript and log declared above, which therefore have to outlive it.
  Task<Engine::DocOutcome> run([&] { return e.generateDocOutcome(t, "T", log.handler()); });

  ASSERT_TRUE(server_.waitForRequests(3));
  server_.open("chunk-3");  // a later chunk finishes first
  // The stage counts finished chunks and is no chunk number: it reads 1 although chunks 1 and 2
  // are still held.
  ASSERT_TRUE(log.waitFor(Stage::mapping{1, 5}));
  // The finished call frees a place, and chunk 4 takes it. Waiting here before the next gate opens
  // fixes the arrival order of the later requests.
  ASSERT_TRUE(server_.waitForRequests(4));
  server_.open("chunk-1");
  ASSERT_TRUE(log.waitFor(Stage::mapping{2, 5}));
  ASSERT_TRUE(server_.waitForRequests(5));
  for (const char* gate : {"chunk-5", "chunk-2", "chunk-4"}) server_.open(gate);
  const auto outcome = run.value();

  // Five chunks and one merge.
  EXPECT_EQ(server_.requestCount(), 6u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 5u);
  for (const auto& [k, finished] : arrivals) {
    // When chunk k starts, k - 1 chunks started before it, so at least k - 3 must be finished. For
    // chunk 5 that is 2; for the first three the bound is zero or less and holds by itself.
    EXPECT_GE(finished, k - 3) << "chunk " << k << " started with more than three in flight";
  }
  std::vector<int> order;
  for (const auto& request : server_.requests()) order.push_back(chunkOf(request));
  // The first three start together and can arrive in any order, so they alone are sorted before
  // the comparison. The merge counts as 0.
  std::sort(order.begin(), order.begin() + 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 0})) << "chunks start in index order, the merge last";
  EXPECT_EQ(log.stages(), mappingThenReducing(5));
  const std::string merge = member(server_.requests().back(), "input");
  std::size_t at = 0;
  for (int k = 1; k <= 5; ++k) {
    // The search goes on from the previous hit, so the overviews must stand in chunk order
    // although chunk 3 finished first.
    const std::size_t found = merge.find("overview: 第" + std::to_string(k) + "段", at);
    ASSERT_NE(found, std::string::npos) << "chunk " << k << " in its own slot, in order";
    at = found;
  }
  EXPECT_TRUE(outcome.boardDigest);
}

// Chunk 1 answers at once and makes room for chunk 4, which fails when its gate opens. Chunks 2
// and 3 hang on a gate this test does not open, so the run can end only by giving them up.
TEST_F(SummaryRun, FirstFailingChunkEndsTheRun) {
  server_.respond([](const ReceivedRequest& request) {
    const int k = chunkOf(request);
    if (k == 1) return replyWith(chunkReply(1));
    if (k == 4) {
      ScriptedReply failure = ScriptedReply::json(400, R"({"error":{"message":"chunk four refused"}})");
      failure.gate = "fail";
      return failure;
    }
    ScriptedReply held = replyWith(chunkReply(k));
    held.gate = "never";
    return held;
  });
  StageLog log;
  const Engine e = engine();
  const Transcript t = meeting(8);
  Task<Engine::DocOutcome> run([&] { return e.generateDocOutcome(t, "T", log.handler()); });
  ASSERT_TRUE(server_.waitForRequests(4));
  server_.open("fail");

  try {
    run.value();
    ADD_FAILURE() << "the run succeeded";
  } catch (const ProviderError& error) {
    // The run passes on the failing chunk's error with the service's own message.
    EXPECT_EQ(error, ProviderError(ProviderError::badRequest{"chunk four refused"}));
  }
  // Checked before the wait below, while the calls of chunks 2 and 3 are still unanswered on the
  // server.
  EXPECT_GE(server_.inFlight(), 2u) << "the run ended without waiting for the held chunks";
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(Parking::taskCount(), 0u) << "their tasks were cancelled and awaited";
  EXPECT_EQ(server_.requestCount(), 4u) << "no further chunk, no merge";
  // Chunk 1 is counted as finished. The failed chunk adds no stage, and reducing is not reached.
  EXPECT_EQ(log.stages(), (std::vector<Stage>{Stage::mapping{0, 8}, Stage::mapping{1, 8}}));
}

// Echoes and a deleted line leave nothing to number. The error comes before the first stage report
// and before any request, so no model call is spent on it.
TEST_F(SummaryRun, NothingLiveMeansNoCall) {
  Transcript t = meeting(3, 4);
  for (auto& u : t.utterances) u = testing::echo(u);
  t.utterances[0] = testing::deleted(t.utterances[0]);
  StageLog log;
  try {
    engine().generateDocOutcome(t, "T", log.handler());
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error, ProviderError(ProviderError::emptyTranscript{}));
  }
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(log.stages().empty());
}

// Both chunks succeed, so the failure lies in the merge alone. It ends the run with the decoder's
// own error: there is no second attempt and no fallback to the chunk results.
TEST_F(SummaryRun, MergeReplyWithoutAnObjectFails) {
  server_.respond([](const ReceivedRequest& request) {
    return isMerge(request) ? replyWith("抱歉,无法合并。") : replyWith(chunkReply(chunkOf(request)));
  });
  StageLog log;
  try {
    engine().generateDocOutcome(meeting(2), "T", log.handler());
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error, ProviderError(ProviderError::malformedResponse{"响应里没有 JSON 对象"}));
  }
  EXPECT_EQ(server_.requestCount(), 3u);
  // Reducing is reported before the merge is answered, so it appears although the merge fails.
  EXPECT_EQ(log.stages(), mappingThenReducing(2));
}

// The position adds the chunk notice and the hint about a chunk with little new content; the
// boundary adds the line about repeated lines. A whole meeting has neither. The lines come in
// already numbered and are joined unchanged, and an empty list leaves a blank line in their place.
TEST(SummaryUserPrompt, Parts) {
  const std::vector<std::string> lines{"[4] [00:04] A: x", "[5] [00:05] B: y"};
  EXPECT_EQ(Engine::userPrompt("", lines, std::nullopt, std::nullopt),
            "会议标题:\n\n逐字稿:\n[4] [00:04] A: x\n[5] [00:05] B: y\n\n请按 schema 生成 JSON 纪要。");
  EXPECT_EQ(Engine::userPrompt("T", lines, std::pair<std::int64_t, std::int64_t>{2, 3}, 5),
            "会议标题:T\n"
            "(这是长会议的第 2/3 段,请只就本段内容生成部分纪要,勿臆测其他段落)\n"
            "(行编号小于 5 的行是上一段的结尾,仅供衔接理解:不要为它们生成条目,但引用其编号作 evidence 是允许的)\n"
            "(若本段除衔接行外几乎没有新内容,仍须输出完整 JSON:overview 一句说明本段为上文延续,各数组为空)\n"
            "\n逐字稿:\n[4] [00:04] A: x\n[5] [00:05] B: y\n\n请按 schema 生成 JSON 纪要。");
  EXPECT_EQ(Engine::userPrompt("T", {}, std::pair<std::int64_t, std::int64_t>{1, 3}, std::nullopt),
            "会议标题:T\n"
            "(这是长会议的第 1/3 段,请只就本段内容生成部分纪要,勿臆测其他段落)\n"
            "(若本段除衔接行外几乎没有新内容,仍须输出完整 JSON:overview 一句说明本段为上文延续,各数组为空)\n"
            "\n逐字稿:\n\n\n请按 schema 生成 JSON 纪要。");
}

// A chunk may cite only lines it was given. The range is half-open, so for {10, 20} the valid
// numbers are 10 to 19, and 9, 20 and -1 are removed. Items and topics themselves stay.
TEST(SummarySanitize, EvidenceAndRangesOutsideTheChunkGo) {
  const auto chunk = Engine::parse<Engine::WireDoc>(R"({"headline": "h", "overview": "o",
    "takeaways": [{"text": "before", "evidence": 9}, {"text": "first", "emphases": ["f"], "evidence": 10}],
    "topics": [
      {"title": "inside", "range": [10, 19], "groups": [{"title": "g", "points": [{"text": "end", "evidence": 20}, {"text": "last", "evidence": 19}]}]},
      {"title": "leaves", "range": [15, 20]},
      {"title": "three", "range": [10, 11, 12], "groups": []},
      {"title": "reversed inside", "range": [18, 11]}],
    "decisions": [{"text": "d", "evidence": -1}],
    "actionItems": [{"text": "a", "assignee": "A", "evidence": 12}],
    "openQuestions": [],
    "glossary": [{"term": "k", "definition": "d"}]})");
  const auto clean = Engine::sanitizePartial(chunk, {10, 20});
  EXPECT_EQ(clean.headline, "h");
  EXPECT_EQ((*clean.takeaways)[0].evidence, std::nullopt);
  EXPECT_EQ((*clean.takeaways)[1].evidence, 10) << "a repeated line below the boundary is still in the range";
  EXPECT_EQ((*clean.takeaways)[1].emphases, std::vector<std::string>{"f"});
  const auto& topics = *clean.topics;
  ASSERT_EQ(topics.size(), 4u) << "topics stay when their range goes";
  EXPECT_EQ(topics[0].range, (std::vector<std::int64_t>{10, 19}));
  EXPECT_EQ((*topics[0].groups)[0].points[0].evidence, std::nullopt);
  EXPECT_EQ((*topics[0].groups)[0].points[1].evidence, 19);
  // Both ends of a topic range must lie in the chunk. [15, 20] starts inside, but its end is one
  // too far, and the range is dropped whole, not shortened.
  EXPECT_EQ(topics[1].range, std::nullopt);
  EXPECT_EQ(topics[2].range, std::nullopt);
  // An empty list stays present and does not turn into an absent one.
  EXPECT_TRUE(topics[2].groups && topics[2].groups->empty());
  // Both 18 and 11 lie in the chunk, which is all this step asks. A reversed range loses its time
  // span when the document is materialized.
  EXPECT_EQ(topics[3].range, (std::vector<std::int64_t>{18, 11})) << "order is judged later";
  EXPECT_EQ((*clean.decisions)[0].evidence, std::nullopt);
  EXPECT_EQ((*clean.actionItems)[0].evidence, 12);
  EXPECT_TRUE(clean.openQuestions && clean.openQuestions->empty());
  EXPECT_EQ((*clean.glossary)[0].term, "k");
}

}  // namespace
}  // namespace vorn
