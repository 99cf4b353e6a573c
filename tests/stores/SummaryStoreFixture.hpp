#pragma once
// A summary store over a real library on disk and a loopback model service that answers
// each request by what it holds: a chunk of a long meeting, the merge, a board (the one
// request without JSON mode) or the document of a short meeting. Runs are driven by the
// test, which drains the main executor until the run's completion has been called.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/JSON/JsonReader.hpp"
#include "Infra/JSON/JsonWriter.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeSecretStore.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Stores/SummaryStore.hpp"
#include "stores/StoreFixture.hpp"
#include "support/LoopbackHTTPServer.hpp"

namespace vorn {

// Reaches the store's progress rule, which runs otherwise only from a long run's stages.
struct SummaryStoreTesting {
  static void advancePhase(SummaryStore& store, const UUID& id, const SummaryEngine::Stage& stage) {
    store.advancePhase(id, stage);
  }
};

namespace testing {

// A text member of a request's JSON body, "" when missing.
inline std::string bodyMember(const ReceivedRequest& request, std::string_view key) {
  const JsonDocument body = JsonDocument::parse(request.body);
  const auto value = body.root().object().member(key);
  return value ? value->string() : std::string();
}

enum class RequestKind { document, chunk, merge, board };

inline RequestKind kindOf(const ReceivedRequest& request) {
  if (request.body.find("\"json_object\"") == std::string::npos) return RequestKind::board;
  const std::string input = bodyMember(request, "input");
  if (input.find("【章节清单】") != std::string::npos) return RequestKind::merge;
  if (input.find("(这是长会议的第 ") != std::string::npos) return RequestKind::chunk;
  return RequestKind::document;
}

inline std::string modelReply(const std::string& text) {
  JsonWriter out;
  out.writeString(text);
  return R"({"id":"r","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":)" +
         out.bytes() + "}]}]}";
}

inline ScriptedReply replyWithText(const std::string& text) { return ScriptedReply::json(200, modelReply(text)); }

// A refusal whose user-facing text is `message` alone.
inline ScriptedReply badRequest(const std::string& message) {
  return ScriptedReply::json(400, R"({"error":{"message":")" + message + R"("}})");
}

inline const std::string kDocumentReply =
    R"({"headline": "预算", "overview": "Budget 2024 要复核", "takeaways": [{"text": "budget friday", "evidence": 0}],
        "actionItems": [{"text": "review the budget", "assignee": "Sam", "evidence": 1}]})";
inline const std::string kMergeReply =
    R"({"headline": "全场", "overview": "O", "chapters": [{"title": "合并", "parts": ["b1t1", "b2t1"]}],
        "actionItems": [{"text": "a1"}, {"text": "a2"}]})";
inline const std::string kBoardReply =
    R"({"blocks": [{"type": "hero", "headline": "Friday Launch", "overview": "soon", "emphasis": []}]})";

inline std::string chunkReply(int k) {
  const std::string n = std::to_string(k);
  return R"({"overview": "第)" + n + R"(段", "topics": [{"title": "T)" + n + R"(", "range": [)" + std::to_string(k - 1) +
         ", " + std::to_string(k - 1) + R"(], "groups": [{"points": [{"text": "p)" + n + R"("}]}]}]})";
}

// `count` lines of 13,000 characters: one chunk each under the store's budget.
inline Transcript longTranscript(std::size_t count) {
  Transcript t = makeTranscript();
  const auto speaker = t.speakers[0].id;
  t.utterances.clear();
  for (std::size_t k = 0; k < count; ++k) {
    t.utterances.push_back(Utterance{.id = UUID::random(),
                                     .speakerID = speaker,
                                     .startMs = static_cast<std::int64_t>(k) * 60'000,
                                     .endMs = static_cast<std::int64_t>(k) * 60'000 + 50'000,
                                     .rawText = std::string(13000, 'x')});
  }
  return t;
}

class SummaryStoreTest : public StoreTest {
 protected:
  SummaryStoreTest() {
    meetings = launch();
    // Each kind of request is answered by `replies` unless the test scripts otherwise.
    server.respond([this](const ReceivedRequest& request) { return reply(request); });
    store = SummaryStore::make(defaults, KeychainStore("vorn.test"));
  }
  ~SummaryStoreTest() override {
    // Whatever a failed test left running ends before the stores go.
    server.stop();
    Parking::waitUntilIdle();
    SerialExecutor::main().drain();
  }

  ScriptedReply reply(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    switch (kindOf(request)) {
      case RequestKind::board:
        return boardReply;
      case RequestKind::merge:
        return mergeReply;
      case RequestKind::chunk: {
        if (chunkFailure) return *chunkFailure;
        const std::string input = bodyMember(request, "input");
        const std::string mark = "(这是长会议的第 ";
        return replyWithText(chunkReply(std::stoi(input.substr(input.find(mark) + mark.size()))));
      }
      case RequestKind::document:
        return documentReply;
    }
    return ScriptedReply::json(404, "{}");
  }

  // Changes the scripted replies under the lock the server's threads read them with.
  template <class F>
  void script(F change) {
    std::lock_guard lock(mutex);
    change();
  }

  std::size_t requestsOf(RequestKind kind) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += kindOf(request) == kind;
    return n;
  }

  // A listed meeting waiting for its summary, with its transcript saved.
  UUID addMeeting(const Transcript& transcript, TranscriptionLanguage language = TranscriptionLanguage::english) {
    Meeting meeting = makeMeeting("周会", 1000);
    meeting.language = language;
    meetings->add(meeting);
    meetings->updateState(meeting.id, MeetingState{MeetingState::pendingSummary{}});
    EXPECT_TRUE(meetings->setTranscript(transcript, meeting.id));
    return meeting.id;
  }

  void addProfile() {
    store->saveProfile(ProviderProfile{.id = profileID, .name = "Local", .baseURL = server.url("/v1"), .model = "m"},
                       "sk-test");
  }

  // Starts `start` with a completion and runs the main executor until it has been called.
  template <class Start>
  void runToEnd(Start start) {
    bool ended = false;
    DetachedTask<> handle = start([&ended] { ended = true; });
    for (int round = 0; round < 10000 && !ended; ++round) {
      ASSERT_TRUE(Parking::waitUntilIdle());
      SerialExecutor::main().drain();
    }
    ASSERT_TRUE(ended);
  }
  void generate(const UUID& id) {
    runToEnd([&](SummaryStore::Completion done) { return store->generate(id, meetings, std::move(done)); });
  }
  void regenerateBoard(const UUID& id) {
    runToEnd([&](SummaryStore::Completion done) { return store->regenerateBoard(id, meetings, std::move(done)); });
  }

  // The summary events logged, in order.
  std::vector<std::string> summaryEvents() const {
    std::vector<std::string> events;
    for (auto& line : logLines()) {
      if (line["category"] == "summary") events.push_back(line["event"].get<std::string>());
    }
    return events;
  }

  // What the library holds, read afresh: "doc|<generation>" and "board|<generation>".
  std::vector<std::string> storedArtifacts(const UUID& id) {
    return db->writer->read([&](Connection& c) {
      return c.fetchAll<std::string>(
          "SELECT kind || '|' || coalesce(source_generation_id, '-') FROM artifacts WHERE meeting_id = ? "
          "ORDER BY kind",
          {id.uuidString()});
    });
  }
  std::string activeGeneration(const UUID& id) { return db->activeGenerationID(id).value_or("-"); }

  FakeLocale english{"en_US"};
  ScopedLocale locale{english};
  FakeSecretStore secrets;
  ScopedSecretStore scopedSecrets{secrets};
  LoopbackHTTPServer server;
  std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
  std::shared_ptr<MeetingStore> meetings;
  std::shared_ptr<SummaryStore> store;
  const UUID profileID = UUID::random();

  std::mutex mutex;
  ScriptedReply documentReply = replyWithText(kDocumentReply);
  ScriptedReply mergeReply = replyWithText(kMergeReply);
  ScriptedReply boardReply = replyWithText(kBoardReply);
  std::optional<ScriptedReply> chunkFailure;
};

}  // namespace testing
}  // namespace vorn
