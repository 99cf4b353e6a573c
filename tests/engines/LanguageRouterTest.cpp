// The language router with scripted engines that record what reaches them and can hold a
// call until the test lets it go.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Engines/LanguageRoutedEngine.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "support/LogCapture.hpp"

namespace vorn {
namespace {

using Router = LanguageRoutedInferenceEngine;
using TL = TranscriptionLanguage;

// Holds whoever passes while closed; a held caller counts as parked.
class Gate {
 public:
  // Needs no notification: threads already waiting stay held, and later callers read the flag for
  // themselves.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    // The predicate tells Parking when the held caller could go on. It locks mutex_ itself, so the
    // scope is built before this thread takes that lock; a std::mutex cannot be taken twice by one
    // thread.
    Parking::Scope park([this] {
      std::lock_guard lock(mutex_);
      return open_;
    });
    std::unique_lock lock(mutex_);
    // The flag is checked again after each wake-up, so a spurious one does not let a caller
    // through.
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Open at first, so an engine holds its callers only once a test closes its gate.
  bool open_ = true;
};

// A shared, thread-safe record of what the engines were asked, in order.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it while engines are still adding
  // entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Each transcription records its arguments, notes itself in the journal, reports progress, waits
// at the gate and returns a transcript whose one speaker bears the engine's name. unload() waits
// at the same gate, so closing it holds either kind of call.
class ScriptedEngine final : public InferenceEngine {
 public:
  struct Call {
    std::filesystem::path audio;
    TL language;
    std::vector<Voiceprint> voiceprints;
    std::string context;
  };

  // Keeps a reference to the journal, which must outlive the engine; in these tests the journal
  // belongs to the fixture.
  ScriptedEngine(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  using InferenceEngine::transcribe;
  Transcript transcribe(const std::filesystem::path& audio, TL language, const std::vector<Voiceprint>& voiceprints,
                        const std::string& context, const Progress& progress) override {
    {
      // Locked for this entry only. Holding it up to the gate would block calls() for as long as a
      // call is held.
      std::lock_guard lock(mutex_);
      calls_.push_back({audio, language, voiceprints, context});
    }
    journal_.add(name_ + ".transcribe");
    progress(TranscriptionProgress{0.5, name_});
    // Comes after the recording, so a call held here can already be seen in calls() and the
    // journal.
    gate.pass();
    Transcript transcript;
    transcript.speakers.push_back(Speaker{.name = name_});
    return transcript;
  }
  void prewarm(TL language) override { journal_.add(name_ + ".prewarm." + std::string(rawValue(language))); }
  void unload() override {
    // Entries on both sides of the gate show whether another engine was asked before this one had
    // finished.
    journal_.add(name_ + ".unload.begin");
    gate.pass();
    journal_.add(name_ + ".unload.end");
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Gate gate;

 private:
  std::string name_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Which engine produced a transcript.
std::string producer(const Transcript& transcript) { return transcript.speakers.at(0).name; }

// The engines made here share one journal, so its order spans all of them. The English locale is
// put in force for each test, which keeps the message texts comparable, and it is declared before
// the scope that refers to it.
class LanguageRouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedEngine> engine(std::string name) {
    return std::make_shared<ScriptedEngine>(std::move(name), journal);
  }

  Journal journal;
  testing::LogCapture log;
  FakeLocale english{"en_US"};
  ScopedLocale locale{english};
  InferenceEngine::Progress ignoreProgress = [](const TranscriptionProgress&) {};
};

TEST_F(LanguageRouterTest, AnEmptyRouterThrowsPackMissingLogsOnceAndSkipsTheRest) {
  Router router;
  EXPECT_FALSE(router.hasAnyEngine());
  try {
    // Has to throw; if it returns, the FAIL below reports it.
    router.transcribe("/audio", TL::european, ignoreProgress);
    FAIL() << "no engine, no transcript";
  } catch (const Router::PackMissing& missing) {
    EXPECT_EQ(missing.language, TL::european);
    EXPECT_STREQ(missing.what(),
                 "The European languages language pack is not installed. Download it in Settings › Models.");
  }
  // Without an engine prewarm only logs a notice, and unload does nothing and logs nothing, so the
  // log below has just two entries.
  router.prewarm(TL::english);
  router.unload();
  EXPECT_EQ(log.messages("asr"),
            (std::vector<std::string>{"pack.missing language=european", "prewarm.skipped language=english"}));
  // The missing pack also reaches the log file, as JSON with its language, while the skipped
  // prewarm stays out of it.
  EXPECT_NE(log.file().find(R"("event":"pack.missing","language":"european")"), std::string::npos);
  EXPECT_EQ(log.file().find("prewarm.skipped"), std::string::npos) << "the notice is not persisted";
  EXPECT_TRUE(journal.entries().empty());
}

TEST_F(LanguageRouterTest, PackMissingSpeaksTheLocaleInForceWhenThrown) {
  FakeLocale chinese{"zh_CN"};
  // Takes over from the fixture's English locale until the test ends, and must be in force before
  // the throw, since the text follows the locale at that moment.
  ScopedLocale scoped{chinese};
  // Only the first slot, for Chinese, is filled: the European request must fail and not be passed
  // to that engine.
  Router router(engine("zh"));
  try {
    router.transcribe("/audio", TL::european, ignoreProgress);
    FAIL() << "no European engine";
  } catch (const Router::PackMissing& missing) {
    EXPECT_STREQ(missing.what(), "欧洲语言语言包尚未安装。请在“设置 › 模型”中下载。");
  }
}

TEST_F(LanguageRouterTest, EachLanguageReachesOnlyItsOwnSlotWithEveryArgumentUnchanged) {
  auto chinese = engine("zh");
  // The slots come in the order Chinese, English, European; those left out stay empty.
  Router router(chinese);
  Voiceprint ada;
  ada.name = "Ada";
  std::vector<TranscriptionProgress> reports;
  auto progress = [&](const TranscriptionProgress& p) { reports.push_back(p); };

  EXPECT_TRUE(router.hasAnyEngine());
  EXPECT_EQ(producer(router.transcribe("/a/audio", TL::chineseMixed, {ada}, "Vorn, Ada", progress)), "zh");
  router.transcribe("/b/audio", TL::chineseMixed, {ada}, progress);  // context ""
  router.transcribe("/c/audio", TL::chineseMixed, progress);         // no voiceprints either
  // An empty slot throws and does not fall back on the Chinese engine, which is why only three
  // calls are recorded below.
  EXPECT_THROW(router.transcribe("/d/audio", TL::english, progress), Router::PackMissing);
  EXPECT_THROW(router.transcribe("/e/audio", TL::european, progress), Router::PackMissing);

  const auto calls = chinese->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].audio, "/a/audio");
  EXPECT_EQ(calls[0].language, TL::chineseMixed);
  EXPECT_EQ(calls[0].voiceprints, std::vector<Voiceprint>{ada});
  EXPECT_EQ(calls[0].context, "Vorn, Ada");
  EXPECT_EQ(calls[1].voiceprints, std::vector<Voiceprint>{ada});
  EXPECT_EQ(calls[1].context, "");
  EXPECT_TRUE(calls[2].voiceprints.empty());
  EXPECT_EQ(calls[2].context, "");
  // One report for each of the three calls served; the two that threw reported nothing.
  EXPECT_EQ(reports, std::vector<TranscriptionProgress>(3, TranscriptionProgress{0.5, "zh"}))
      << "the caller's progress callback reaches the engine";

  router.prewarm(TL::chineseMixed);
  router.prewarm(TL::european);
  // Still the last entry after the European prewarm, so the skipped request reached no engine.
  EXPECT_EQ(journal.entries().back(), "zh.prewarm.chineseMixed");
  EXPECT_EQ(log.messages("asr"),
            (std::vector<std::string>{"pack.missing language=english", "pack.missing language=european",
                                      "prewarm.skipped language=european"}));
}

TEST_F(LanguageRouterTest, AnEnginesOwnErrorReachesTheCallerUnchangedAndUnlogged) {
  class Failing final : public InferenceEngine {
   public:
    using InferenceEngine::transcribe;
    Transcript transcribe(const std::filesystem::path&, TL, const std::vector<Voiceprint>&, const std::string&,
                          const Progress&) override {
      throw std::runtime_error("model file damaged");
    }
  };
  // Fills the English slot only, so the request below reaches the failing engine and not the
  // router's own PackMissing.
  Router router(nullptr, std::make_shared<Failing>());
  // The inner catch checks the text and rethrows, so that the outer check can see the type. The
  // catch alone would also pass if nothing were thrown.
  EXPECT_THROW(
      {
        try {
          router.transcribe("/audio", TL::english, ignoreProgress);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "model file damaged");
          throw;
        }
      },
      std::runtime_error);
  // The router logs its own missing packs, not the errors of an engine.
  EXPECT_TRUE(log.messages("asr").empty());
}

TEST_F(LanguageRouterTest, ReplacingWithNothingEmptiesTheRouter) {
  Router router(engine("zh"), engine("en"), engine("eu"));
  // All three slots are replaced at once, and a null engine empties its slot.
  router.replace(nullptr, nullptr, nullptr);
  EXPECT_FALSE(router.hasAnyEngine());
  EXPECT_THROW(router.transcribe("/audio", TL::chineseMixed, ignoreProgress), Router::PackMissing);
  // Any one filled slot is enough for hasAnyEngine, here the European one.
  router.replace(nullptr, nullptr, engine("eu2"));
  EXPECT_TRUE(router.hasAnyEngine());
}

TEST_F(LanguageRouterTest, ARunningTranscriptionFinishesOnItsEngineWhileTheNextUsesTheReplacement) {
  auto before = engine("before");
  auto after = engine("after");
  Router router(before);
  // Closed before the task starts; otherwise the first call could slip through before the
  // replacement.
  before->gate.close();
  Task<Transcript> running([&] { return router.transcribe("/audio", TL::chineseMixed, ignoreProgress); });
  // Returns once the task is parked at the gate, so the call is known to be inside the old engine
  // without any sleeping or polling here.
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_EQ(before->calls().size(), 1u) << "the first call is held inside the old engine";

  router.replace(after, nullptr, nullptr);  // does not wait for the running call
  EXPECT_TRUE(router.hasAnyEngine());
  // Runs on the test's thread while the first call is still held. If the router kept a lock during
  // a transcription, this line would not return.
  EXPECT_EQ(producer(router.transcribe("/audio", TL::chineseMixed, ignoreProgress)), "after");

  before->gate.open();
  // The running call keeps the engine it was given, although the router no longer holds that
  // engine in a slot.
  EXPECT_EQ(producer(running.value()), "before");
  EXPECT_EQ(before->calls().size(), 1u);
  EXPECT_EQ(after->calls().size(), 1u);
}

TEST_F(LanguageRouterTest, UnloadAsksEachEngineOnlyAfterThePreviousOneHasFinished) {
  // Hides the fixture's locale of the same name within this test.
  auto english = engine("en");
  auto european = engine("eu");
  Router router(nullptr, english, european);
  english->gate.close();
  Task<void> unloading([&] { router.unload(); });
  ASSERT_TRUE(Parking::waitUntilIdle());
  // With the English engine held, the European one must not have been asked yet.
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"en.unload.begin"});

  router.replace(engine("late"), nullptr, nullptr);  // after the snapshot: not unloaded by this call
  english->gate.open();
  unloading.value();
  // The engines are unloaded in slot order, each ending before the next begins, and "late" does
  // not appear.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"en.unload.begin", "en.unload.end", "eu.unload.begin", "eu.unload.end"}));
}

// Run under ThreadSanitizer: routes and replacements of the slots race freely.
TEST_F(LanguageRouterTest, TranscriptionsOnManyThreadsRaceWithReplacements) {
  auto first = engine("first");
  auto second = engine("second");
  Router router(first);
  constexpr int kRounds = 200;
  std::vector<Task<int>> callers;
  for (int thread = 0; thread < 8; ++thread) {
    callers.emplace_back([&] {
      int served = 0;
      for (int round = 0; round < kRounds; ++round) {
        try {
          const std::string name = producer(router.transcribe("/audio", TL::chineseMixed, ignoreProgress));
          EXPECT_TRUE(name == "first" || name == "second") << name;
          ++served;
        } catch (const Router::PackMissing& missing) {
          // Expected now and then: the second replacement in each group of three leaves the
          // Chinese slot empty.
          EXPECT_EQ(missing.language, TL::chineseMixed);
        }
        // The result is not used; the call adds one more reader of the slots to the race.
        router.hasAnyEngine();
      }
      return served;
    });
  }
  Task<void> replacer([&] {
    for (int round = 0; round < kRounds; ++round) {
      // The Chinese slot goes in turn from second to empty to first. The last round is 199, and
      // 199 % 3 = 1, so it ends up empty and any calls still to come throw PackMissing.
      switch (round % 3) {
        case 0: router.replace(second, nullptr, nullptr); break;
        case 1: router.replace(nullptr, first, nullptr); break;
        default: router.replace(first, nullptr, second); break;
      }
    }
  });
  replacer.value();
  int served = 0;
  // Waits for each caller to finish, so the engines' counts are final when read below.
  for (auto& caller : callers) served += caller.value();
  // Every transcript returned matches one recorded call: none was lost or made twice. The first
  // engine also sits in the English slot at times, but the callers ask only for Chinese.
  EXPECT_EQ(static_cast<std::size_t>(served), first->calls().size() + second->calls().size());
}

}  // namespace
}  // namespace vorn
