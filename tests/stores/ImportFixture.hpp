#pragma once
// The import queue over a real library, real files and the real reader, with a scripted
// transcription engine the test finishes, fails or lets report progress from a thread of
// its own, a recording switch for `isBlocked`, a fake clock for the pump's and the
// watcher's polls, and the main executor driven by the test.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Locale.hpp"
#include "Stores/ImportStore.hpp"
#include "StoreFixture.hpp"
#include "support/MediaFiles.hpp"

namespace vorn::testing {

// A transcription engine whose calls wait until the test gives them an outcome (given
// beforehand, they return at once). A cancelled call ends with CancellationError.
class ScriptedEngine final : public InferenceEngine {
 public:
  struct Call {
    std::filesystem::path audio;
    TranscriptionLanguage language;
    std::size_t voiceprints;
    std::string context;
    std::optional<UUID> meeting;  // bound to the calling task
  };

  using InferenceEngine::transcribe;
  Transcript transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                        const std::vector<Voiceprint>& voiceprints, const std::string& context,
                        const Progress& progress) override {
    const std::stop_token token = Cancellation::currentToken();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({audio, language, voiceprints.size(), context, VornLog::meetingID()});
      progress_ = progress;
    }
    std::optional<Outcome> outcome;
    {
      Parking::Scope park([this, token] {
        std::lock_guard lock(mutex_);
        return !outcomes_.empty() || token.stop_requested();
      });
      std::unique_lock lock(mutex_);
      changed_.wait(lock, token, [&] { return !outcomes_.empty(); });
      if (!outcomes_.empty()) {
        // Taking the outcome makes ready() false again while this thread runs on: without
        // the wake, a settle() could find every task parked and return before the result
        // reaches the main thread.
        park.wake();
        outcome = std::move(outcomes_.front());
        outcomes_.pop_front();
      }
    }
    if (!outcome) throw CancellationError();
    if (outcome->error) std::rethrow_exception(outcome->error);
    return outcome->transcript;
  }

  void finish(Transcript transcript) { push({std::move(transcript), nullptr}); }
  void fail(std::exception_ptr error) { push({{}, std::move(error)}); }

  // Calls the last call's progress callable from another thread, as engines do.
  void report(TranscriptionProgress progress) {
    Progress callable;
    {
      std::lock_guard lock(mutex_);
      callable = progress_;
    }
    std::thread([&] { callable(progress); }).join();
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  struct Outcome {
    Transcript transcript;
    std::exception_ptr error;
  };
  void push(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Outcome> outcomes_;
  std::vector<Call> calls_;
  Progress progress_;
};

// One round: every task takes its step, then the main thread runs what they handed it.
inline std::size_t stepTasksAndMain() {
  EXPECT_TRUE(Parking::waitUntilIdle());
  return SerialExecutor::main().drain();
}
// Rounds until nothing moves.
inline void settleTasksAndMain() {
  while (stepTasksAndMain() > 0) {
  }
}

class ImportTest : public StoreTest {
 protected:
  static constexpr auto kPoll = std::chrono::seconds(2);

  ImportTest() : clockScope_(clock), localeScope_(english_) {}
  ~ImportTest() override {
    settle();
    // Nothing may outlive the test: a task left waiting would use a fixture that is gone.
    EXPECT_EQ(Parking::taskCount(), 0u);
  }

  std::shared_ptr<ImportStore> makeStore() {
    meetings = launch();
    auto store = ImportStore::make(
        meetings, engine, sessions(), [this] { return recording; },
        [this] { return std::vector<Voiceprint>(voiceprints, Voiceprint{}); }, kPoll);
    store->onFilesRejected = [this](const std::vector<ImportStore::RejectedFile>& files) { rejections.push_back(files); };
    store->onTranscriptReady = [this](const UUID& id) { ready.push_back(id); };
    store->onTranscriptionSettled = [this] { ++settled; };
    return store;
  }

  std::size_t step() { return stepTasksAndMain(); }
  void settle() { settleTasksAndMain(); }
  // Lets the pump or the watcher take one poll.
  void poll() {
    settle();
    clock.advance(kPoll);
    settle();
  }

  std::filesystem::path file(const std::string& name) const { return temp / "inbox" / name; }
  // An M4A file of `seconds` of a tone.
  std::filesystem::path m4a(const std::string& name, double seconds = 3) const {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.0575));
    writeM4A(file(name), 48000, 1, samples);
    return file(name);
  }
  std::filesystem::path bytes(const std::string& name, std::size_t count, bool random = true) const {
    std::filesystem::create_directories(file(name).parent_path());
    std::mt19937 generator(17);
    std::ofstream out(file(name), std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) out.put(random ? static_cast<char>(generator()) : 'x');
    return file(name);
  }

  // The listed meeting; fails the test when there is none.
  Meeting meeting(const UUID& id) const {
    auto found = meetings->meeting(id);
    EXPECT_TRUE(found);
    return found.value_or(Meeting{});
  }
  std::string stageOf(const UUID& id) const {
    const Meeting m = meeting(id);
    const auto* processing = m.state.as<MeetingState::processing>();
    return processing ? processing->stage : "(not processing)";
  }
  std::string reasonOf(const UUID& id) const {
    const Meeting m = meeting(id);
    const auto* failed = m.state.as<MeetingState::failed>();
    return failed ? failed->reason : "(not failed)";
  }
  // The events of the "import" log in order.
  std::vector<std::string> importEvents() const {
    std::vector<std::string> events;
    for (auto& line : logLines()) {
      if (line["category"] == "import") events.push_back(line["event"]);
    }
    return events;
  }

  FakeClock clock;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<MeetingStore> meetings;
  bool recording = false;
  std::size_t voiceprints = 2;
  std::vector<std::vector<ImportStore::RejectedFile>> rejections;
  std::vector<UUID> ready;
  int settled = 0;

 private:
  ScopedClock clockScope_;
  FakeLocale english_{"en_US"};
  ScopedLocale localeScope_;
};

}  // namespace vorn::testing
