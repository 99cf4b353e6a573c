/*
 * Runs a VoiceprintStore's wizard end to end: startWizard or rerunWizard feeds a recording to a
 * separation engine, the result becomes cards with clips in the scratch folder, updateCard edits
 * them, and saveWizard turns them into stored people. Separation and clip cutting happen in the
 * background, so a test calls settle() before it reads the outcome, while cancelling, saving and
 * editing take effect before the call returns. Phases are compared as short strings, either from
 * the store's current value or from a log that collects them as they are published. Fakes for the
 * clock, file IO, locale, system log and audio reader make timing and failures repeatable; they
 * are installed by scoped objects before the run they are meant to affect.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "Engines/MockSpeakerSeparationEngine.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/Locale.hpp"
#include "stores/VoiceprintStoreFixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::atSimilarity;
using testing::basis;
using testing::makeVoiceprint;

// Every phase the store published, in a short form: "processing 0.40", "annotating 2",
// "idle", "failed <message>".
class PhaseLog {
 public:
  // The callback captures this, so the log has to stay where it was built and must not be copied
  // or moved while subscribed. The expected lists begin with "processing 0.00", which means that
  // subscribing does not itself deliver the current idle phase.
  explicit PhaseLog(VoiceprintStore& store)
      : subscription_(store.wizard.observe([this](const WizardPhase& phase) { phases.push_back(describe(phase)); })) {}

  // Progress is rounded to two decimals so that floating-point noise in the scaling cannot break a
  // comparison: 0.5 scaled by 0.8 reads "processing 0.40". The annotating form counts cards, not
  // segments or recognised people.
  static std::string describe(const WizardPhase& phase) {
    if (const auto* p = std::get_if<WizardPhases::processing>(&phase)) {
      char text[32];
      std::snprintf(text, sizeof text, "processing %.2f", p->progress);
      return text;
    }
    if (const auto* a = std::get_if<WizardPhases::annotating>(&phase))
      return "annotating " + std::to_string(a->session.cards.size());
    if (const auto* f = std::get_if<WizardPhases::failed>(&phase)) return "failed " + f->message;
    return "idle";
  }

  std::vector<std::string> phases;

 private:
  // Declared after phases because members are built in order and destroyed in reverse: the vector
  // exists before the callback can write to it and outlives the subscription.
  Subscription subscription_;
};

SpeakerSegment segment(std::int64_t startMs, std::int64_t endMs, std::int64_t speaker) {
  return SpeakerSegment{startMs, endMs, speaker};
}

class VoiceprintWizard : public testing::VoiceprintStoreTest {
 protected:
  // Returns a reference into the store's current phase, so call it again after anything that may
  // replace the phase, such as a save, a rerun or a new run. Outside annotating it records a test
  // failure and hands back an empty session, and the calling test carries on.
  const WizardSession& session(const VoiceprintStore& store) {
    const auto* annotating = std::get_if<WizardPhases::annotating>(&store.wizard.value());
    if (!annotating) {
      ADD_FAILURE() << "not annotating but " << PhaseLog::describe(store.wizard.value());
      // Static, so that the returned reference stays valid after the function ends.
      static const WizardSession none;
      return none;
    }
    return annotating->session;
  }
};

// Uses the mock engine under a fake clock instead of the fixture's scripted engine, and follows
// one recording from the first phase to the files on disk.
TEST_F(VoiceprintWizard, TheSimulatedEngineGivesTwoPeopleWithThreeClipsEach) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  auto store = VoiceprintStore::make(std::make_shared<MockSpeakerSeparationEngine>(), root);
  PhaseLog log(*store);
  const fs::path audio = recording("meeting.wav", 60000);
  store->startWizard(audio, std::nullopt);
  for (int pause = 0; pause < 4; ++pause) {
    // The engine must already be asleep before the clock moves. Time advanced too early would not
    // count towards its next sleep, and the loop would get out of step with it.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(std::chrono::milliseconds(300));
    // Lets the report of this step reach the store before the next one is triggered, so that the
    // log holds all the steps in order.
    settle();
  }
  // The engine's four steps are 0.25, 0.5, 0.75 and 1.0, scaled by 0.8 to 0.20, 0.40, 0.60 and
  // 0.80. The 0.85 comes after separation, while the clips are being cut.
  EXPECT_EQ(log.phases, (std::vector<std::string>{"processing 0.00", "processing 0.20", "processing 0.40",
                                                  "processing 0.60", "processing 0.80", "processing 0.85",
                                                  "annotating 2"}));
  const WizardSession& s = session(*store);
  EXPECT_EQ(s.filename, "meeting.wav");
  EXPECT_EQ(s.durationMs, 60000);
  EXPECT_EQ(s.segments.size(), 12u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SpeakerCard& card = s.cards[i];
    EXPECT_EQ(card.id, static_cast<std::int64_t>(i));
    // Twelve turns alternate between two speakers, one starting every 5000 ms and lasting 4200 ms.
    // Six turns each give 6 * 4200 = 25200 ms, half of the 50400 ms spoken; the share is taken
    // from speech, not from the 60000 ms of the recording.
    EXPECT_EQ(card.totalMs, 25200);
    EXPECT_EQ(card.share, 0.5);
    EXPECT_FALSE(card.matchedID);
    ASSERT_EQ(card.clipURLs.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(card.clipURLs[k], root / "scratch" / ("spk" + std::to_string(i) + "-" + std::to_string(k) + ".wav"));
      // All turns are equally long, so the three earliest are chosen. For speaker 1 and k = 2 that
      // is 5000 + 20000 = 25000 ms.
      EXPECT_EQ(card.clipStartsMs[k], static_cast<std::int64_t>(5000 * i + 10000 * k));
      EXPECT_EQ(VoiceprintStore::durationMs(card.clipURLs[k]), 4200);
    }
  }

  store->updateCard(0, "Anna", std::nullopt);
  store->updateCard(1, "Ben", std::nullopt);
  // The return value counts the cards that were saved. No settle() follows, so the list, the store
  // file and the moved clips must all be in place when the call returns.
  EXPECT_EQ(store->saveWizard(), 2);
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "idle");
  const auto& people = store->voiceprints.value();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, "Anna");
  EXPECT_EQ(people[0].colorIndex, 1);
  EXPECT_EQ(people[1].name, "Ben");
  EXPECT_EQ(people[1].colorIndex, 2);
  for (const Voiceprint& v : people) {
    EXPECT_EQ(v.source, Voiceprint::Source::imported);
    EXPECT_EQ(v.sampleClips.size(), 3u);
    EXPECT_EQ((*v.samples)[0].clip, v.sampleClips[0]);
    // The sample records all the speech behind the embedding, 25200 ms, and not the 4200 ms of the
    // clip it points to.
    EXPECT_EQ((*v.samples)[0].durationMs, 25200);
  }
  // Three clips for each of two people have left the scratch folder, which is then removed.
  EXPECT_EQ(filesIn(root / "samples").size(), 6u);
  EXPECT_FALSE(fs::exists(root / "scratch"));
  // Reads the file back from disk, which shows that the people were written out and do not just
  // live in memory.
  EXPECT_EQ(VoiceprintStoreFile::load(root / "store.json", "mock-basis")->size(), 2u);
}

TEST_F(VoiceprintWizard, CardsOrderSpeakersAndTheirClipsByLength) {
  // The segments are deliberately out of time order. There are four embeddings, so speakers 0 to 3
  // get cards, including speaker 1 who has no segment, while speaker 5 has speech but no
  // embedding.
  engine->answerSeparation(SpeakerSeparation{
      {segment(30000, 31000, 0), segment(0, 12000, 0), segment(24000, 26000, 2), segment(40000, 41000, 0),
       segment(20000, 23000, 0), segment(27000, 29000, 2), segment(50000, 51000, 0), segment(55000, 57000, 5),
       segment(32000, 34000, 3), segment(35000, 37000, 3)},
      {basis(0), basis(1), basis(2), basis(3)}});
  auto store = makeStore();
  store->startWizard(recording("meeting.wav", 60000), 4);
  settle();
  const WizardSession& s = session(*store);
  EXPECT_EQ(s.numSpeakers, 4);
  EXPECT_EQ(s.segments.size(), 10u);  // speaker 5 has no card but stays in the session

  std::vector<std::int64_t> order;
  for (const SpeakerCard& c : s.cards) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 2, 3, 1}));  // equal times in speaker order
  const SpeakerCard& longest = s.cards[0];
  // Speaker 0 speaks 1000 + 12000 + 1000 + 3000 + 1000 = 18000 ms. Speakers 2 and 3 have 4000 ms
  // each and speaker 5 has 2000 ms, which makes the whole 28000 ms.
  EXPECT_EQ(longest.totalMs, 18000);
  EXPECT_DOUBLE_EQ(longest.share, 18000.0 / 28000.0);  // speaker 5's speech counts in the whole
  // The three longest segments are picked: 12000 ms at 0, 3000 ms at 20000, then one of three that
  // last 1000 ms, where the earliest wins. Those at 40000 and 50000 get no clip.
  EXPECT_EQ(longest.clipStartsMs, (std::vector<std::int64_t>{0, 20000, 30000}));
  std::vector<std::int64_t> clipMs;
  for (const auto& clip : longest.clipURLs) clipMs.push_back(VoiceprintStore::durationMs(clip));
  // A clip is cut off at 8000 ms, so the 12000 ms segment is shortened and the other two keep
  // their full length.
  EXPECT_EQ(clipMs, (std::vector<std::int64_t>{8000, 3000, 1000}));
  const SpeakerCard& silent = s.cards[3];
  EXPECT_EQ(silent.totalMs, 0);
  // A card without speech has a share of plain zero and no clips, yet it stays in the list, after
  // the speakers who were heard.
  EXPECT_EQ(silent.share, 0);
  EXPECT_TRUE(silent.clipURLs.empty());

  // A silent speaker can still be saved, without a clip.
  store->updateCard(1, "Quiet", std::nullopt);
  // Only the card that was given a name is saved; the other three still have blank names.
  EXPECT_EQ(store->saveWizard(), 1);
  EXPECT_EQ((*store->voiceprints.value()[0].samples)[0].clip, "");
  EXPECT_TRUE(store->voiceprints.value()[0].sampleClips.empty());
}

TEST_F(VoiceprintWizard, OnlyClipsThisRunWroteAreListed) {
  // A file of an earlier run under the first clip's name, a segment past the end of the
  // recording, and a clip whose file cannot be created.
  testing::writeFile(root / "scratch" / "spk0-0.wav", "stale");
  // By length the clips are 0 for the segment at 20000, 1 for the one at 0 and 2 for the one at
  // 3000. The fourth segment is not used to replace a clip that fails.
  engine->answerSeparation(SpeakerSeparation{
      {segment(20000, 29000, 0), segment(0, 2000, 0), segment(3000, 4000, 0), segment(5000, 5500, 0)}, {basis(0)}});
  auto store = makeStore();
  // Written again after the store is made, so the stale file is there when the run starts,
  // whatever making the store did to the folder.
  testing::writeFile(root / "scratch" / "spk0-0.wav", "stale");
  FaultyFileIO io;
  io.failOpenAt = 2;  // the second clip written
  ScopedFileIO scoped(io);
  store->startWizard(recording("short.wav", 10000), std::nullopt);
  settle();
  const SpeakerCard& card = session(*store).cards[0];
  // Clip 0 lies beyond the 10000 ms recording and clip 2 cannot be opened, which leaves clip 1.
  // File numbers follow the rank by length and are not closed up when a clip is missing. The stale
  // spk0-0.wav must not be listed just because a file of that name exists.
  EXPECT_EQ(card.clipURLs, (std::vector<fs::path>{root / "scratch" / "spk0-1.wav"}));
  // Starts and files are parallel lists, so a clip that drops out has to disappear from both.
  EXPECT_EQ(card.clipStartsMs, (std::vector<std::int64_t>{0}));
  EXPECT_FALSE(fs::exists(root / "scratch" / "spk0-2.wav"));

  store->updateCard(0, "Anna", std::nullopt);
  EXPECT_EQ(store->saveWizard(), 1);
  const auto clips = filesIn(root / "samples");
  ASSERT_EQ(clips.size(), 1u);
  // The saved clip lasts 2000 ms, which identifies it as the segment at 0 and not as the stale
  // file.
  EXPECT_EQ(VoiceprintStore::durationMs(root / "samples" / clips[0]), 2000);
}

TEST_F(VoiceprintWizard, MatchesNameConfidentCardsAndLogThemByTier) {
  FakeSystemLog systemLog;
  ScopedSystemLog scopedLog(systemLog);
  auto store = makeStore();
  const Voiceprint vera = makeVoiceprint("Vera", basis(0));
  store->loadDemo({vera});
  // Lengths of 3000, 2000 and 1000 ms keep the cards in speaker order, so cards[0] to cards[2]
  // carry similarities 0.6, 0.4 and 0.3.
  engine->answerSeparation(SpeakerSeparation{
      {segment(0, 3000, 0), segment(3000, 5000, 1), segment(5000, 6000, 2)},
      {atSimilarity(0.6f), atSimilarity(0.4f), atSimilarity(0.3f)}});
  store->startWizard(recording("meeting.wav", 8000), std::nullopt);
  settle();
  const auto& cards = session(*store).cards;
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].matchedTier, RecognitionTier::confident);
  EXPECT_EQ(cards[0].name, "Vera");
  EXPECT_EQ(cards[0].matchedID, vera.id);
  // Compared with a tolerance because the similarity is computed from float vectors.
  EXPECT_NEAR(cards[0].matchedSimilarity, 0.6f, 1e-6);
  EXPECT_EQ(cards[1].matchedTier, RecognitionTier::possible);
  // A possible match only suggests: its name goes to matchedName and the card's own name stays
  // blank, so the card is not saved as Vera unless somebody enters that name. A confident match
  // fills the name in.
  EXPECT_EQ(cards[1].name, "");
  EXPECT_EQ(cards[1].matchedName, "Vera");
  EXPECT_EQ(cards[2].matchedTier, RecognitionTier::none);
  EXPECT_FALSE(cards[2].matchedID);

  std::vector<std::string> matches;
  for (const auto& m : systemLog.messages())
    if (m.channel.category == "voiceprint") matches.push_back(m.text);
  // One entry per match, none for the card at 0.3, and the text carries the tier, similarity and
  // speaker but not the person's name.
  EXPECT_EQ(matches, (std::vector<std::string>{"match tier=confident similarity=0.6 speaker=0",
                                               "match tier=possible similarity=0.4 speaker=1"}));
  EXPECT_TRUE(logged("match").empty());  // not asked for the log file
}

// Covers the choice made for each card on saving. A confident match folds whatever the name, a
// possible match folds only if the name equals the matched one, and the rest become new people
// unless they are blank or skipped.
TEST_F(VoiceprintWizard, SavingFoldsIntoTheMatchOrCreatesANewPerson) {
  auto store = makeStore();
  const Voiceprint vera = makeVoiceprint("Vera", basis(0));
  store->loadDemo({vera});
  // Cards in this order: confident, possible, possible, unmatched, unmatched, unmatched.
  engine->answerSeparation(SpeakerSeparation{
      {segment(0, 6000, 0), segment(6000, 11000, 1), segment(11000, 15000, 2), segment(15000, 18000, 3),
       segment(18000, 20000, 4), segment(20000, 21000, 5)},
      {atSimilarity(0.6f), atSimilarity(0.4f), atSimilarity(0.4f), basis(2), basis(3), basis(3)}});
  store->startWizard(recording("meeting.wav", 22000), std::nullopt);
  settle();
  store->updateCard(0, "Vera Q", std::nullopt);   // confident, renamed: folds and renames
  store->updateCard(1, "Someone", std::nullopt);  // possible, another name: a new person
  store->updateCard(2, "Vera", std::nullopt);     // possible, the matched name: folds
  store->updateCard(3, "   ", std::nullopt);      // blank: not saved
  store->updateCard(4, "Skipped", true);
  store->updateCard(5, "\tNew\n", std::nullopt);
  // No card has the id 99, so this call must change nothing.
  store->updateCard(99, "Nobody", true);
  // The card keeps the text as typed; surrounding whitespace is dealt with on saving, where "   "
  // counts as blank and "\tNew\n" becomes "New".
  EXPECT_EQ(session(*store).cards[3].name, "   ");

  // Cards 0, 1, 2 and 5 are saved. The result counts cards and not people: two of the four fold
  // into Vera, so the list grows by two.
  EXPECT_EQ(store->saveWizard(), 4);
  const auto& people = store->voiceprints.value();
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].id, vera.id);
  EXPECT_EQ(people[0].name, "Vera");  // the later card in card order names it
  // Two folded cards bring the count to 3. Every speaker here has one segment, so the folds add
  // one clip each.
  EXPECT_EQ(people[0].sampleCount, 3);
  EXPECT_EQ(people[0].sampleClips.size(), 2u);
  EXPECT_TRUE(people[0].lastRecognizedAt);
  EXPECT_EQ(people[1].name, "Someone");
  EXPECT_EQ(people[1].colorIndex, 2);
  EXPECT_EQ(people[2].name, "New");
  EXPECT_EQ(people[2].colorIndex, 3);
  // Four saved cards with one clip each; the clips of the blank and the skipped card are not kept.
  EXPECT_EQ(filesIn(root / "samples").size(), 4u);
}

TEST_F(VoiceprintWizard, ACardWhoseMatchWasDeletedBecomesANewPersonAndColoursGoRound) {
  auto store = makeStore();
  const Voiceprint vera = makeVoiceprint("Vera", basis(0));
  store->loadDemo({vera});
  std::vector<SpeakerSegment> segments;
  std::vector<Embedding> embeddings;
  for (int i = 0; i < 5; ++i) {
    // Lengths fall from 900 to 500 ms in steps of 100, so the cards come in the order 0 to 4 and
    // the saved list can be checked by position.
    segments.push_back(segment(i * 1000, i * 1000 + 900 - i * 100, i));
    embeddings.push_back(i == 0 ? basis(0) : Embedding{0, 0, 1, static_cast<float>(i)});
  }
  engine->answerSeparation(SpeakerSeparation{segments, embeddings});
  store->startWizard(recording("meeting.wav", 6000), std::nullopt);
  settle();
  for (int i = 0; i < 5; ++i) store->updateCard(i, "P" + std::to_string(i), std::nullopt);
  // Deleted after matching, so card 0 still refers to a person who no longer exists. Saving has to
  // look the match up again and fall back to a new person, or the card would be lost.
  store->delete_(vera.id);
  EXPECT_EQ(store->saveWizard(), 5);
  std::vector<std::int64_t> colours;
  for (const Voiceprint& v : store->voiceprints.value()) colours.push_back(v.colorIndex);
  // The colour follows from the number of people already stored, modulo 4, plus 1: counts 0 to 3
  // give 1 to 4, and count 4 gives 1 again.
  EXPECT_EQ(colours, (std::vector<std::int64_t>{1, 2, 3, 4, 1}));
  EXPECT_EQ(store->voiceprints.value()[0].name, "P0");
}

TEST_F(VoiceprintWizard, AnEmptySeparationCanBeSavedAndOutsideItsPhaseNothingApplies) {
  auto store = makeStore();
  // From idle, a save returns 0 without writing a store file, and a rerun does not reach the
  // engine.
  EXPECT_EQ(store->saveWizard(), 0);
  store->rerunWizard(3);
  store->updateCard(0, "Anna", true);
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "idle");
  EXPECT_FALSE(fs::exists(root / "store.json"));
  EXPECT_EQ(engine->separations(), 0);

  engine->answerSeparation(SpeakerSeparation{});
  store->startWizard(recording("meeting.wav", 1000), std::nullopt);
  settle();
  EXPECT_TRUE(session(*store).cards.empty());
  EXPECT_EQ(session(*store).durationMs, 1000);
  EXPECT_TRUE(fs::exists(root / "scratch"));
  store->rerunWizard(3);
  // The new phase is published before rerunWizard returns, without waiting for the background
  // work.
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "processing 0.00");
  settle();
  EXPECT_EQ(session(*store).numSpeakers, 3);
  // The rerun separates again with the new speaker count, and the scripted answer serves both
  // runs.
  EXPECT_EQ(engine->separations(), 2);

  // Also returns 0, but unlike the save from idle it finishes the session: the store file is
  // written with an empty list and the scratch folder goes.
  EXPECT_EQ(store->saveWizard(), 0);
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "idle");
  EXPECT_EQ(storeJSON()["voiceprints"].size(), 0u);
  EXPECT_FALSE(fs::exists(root / "scratch"));
}

TEST_F(VoiceprintWizard, FailuresShowTheirDescription) {
  // The failure text is localized, so the locale is fixed before the English message is compared.
  FakeLocale english("en_US");
  ScopedLocale locale(english);
  auto store = makeStore();
  engine->answerSeparation([](const fs::path&, std::optional<int>, const auto&) -> SpeakerSeparation {
    throw std::runtime_error("speaker model missing");
  });
  store->startWizard(recording("meeting.wav", 1000), std::nullopt);
  settle();
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "failed Couldn't analyze this recording: speaker model missing");

  // No scratch folder: its place is taken by a file.
  engine->answerSeparation(SpeakerSeparation{{segment(0, 500, 0)}, {basis(0)}});
  // This also needs the failed run to have left no scratch folder, since a file cannot take the
  // name of an existing directory.
  testing::writeFile(root / "scratch", "a file");
  store->startWizard(recording("meeting.wav", 1000), std::nullopt);
  settle();
  // Only the prefix is compared because the rest is the file system's own error text, which
  // differs between platforms.
  EXPECT_TRUE(PhaseLog::describe(store->wizard.value()).starts_with("failed Couldn't analyze this recording: "));
  // The recording's length falls back to the last segment end when it cannot be read.
  fs::remove(root / "scratch");
  store->startWizard(temp / "missing.wav", std::nullopt);
  settle();
  // An unreadable recording does not fail the run: the engine's segments still lead to a session,
  // and its length is the end of the segment, 500 ms.
  EXPECT_EQ(session(*store).durationMs, 500);
}

TEST_F(VoiceprintWizard, ProgressIsScaledAndLateReportsChangeNothing) {
  auto store = makeStore();
  PhaseLog log(*store);
  SpeakerSeparationEngine::Progress kept;
  engine->answerSeparation([&kept](const fs::path&, std::optional<int>, const SpeakerSeparationEngine::Progress& report) {
    report(0.5);
    // Keeps a copy of the callback beyond the engine call, so that it can be used after the run
    // has ended.
    kept = report;
    return SpeakerSeparation{{segment(0, 500, 0)}, {basis(0)}};
  });
  store->startWizard(recording("meeting.wav", 1000), std::nullopt);
  settle();
  // Scaled, this would read "processing 0.72". It arrives after the session is up and must not
  // replace it or add an entry to the log.
  kept(0.9);
  settle();
  EXPECT_EQ(log.phases, (std::vector<std::string>{"processing 0.00", "processing 0.40", "processing 0.85",
                                                  "annotating 1"}));
}

// An audio-file reader that holds every open of one file after the first until the test
// lets it through, as a slow disk would; cancellation does not interrupt it.
class GatedReader final : public AudioFileReader {
 public:
  explicit GatedReader(fs::path gated) : gated_(std::move(gated)) {}
  // The first open passes at once because the wizard opens the recording before it cuts clips;
  // holding starts with the opens that follow.
  std::unique_ptr<ReadableAudioFile> open(const fs::path& file) const override {
    if (file == gated_) {
      std::unique_lock lock(mutex_);
      if (opened_++ > 0) {
        ++waiting_;
        // The predicate below takes mutex_ itself, and std::mutex is not recursive, so the lock
        // must be free while the scope is set up.
        lock.unlock();
        // Marks this thread as parked, so that Parking::waitUntilIdle() can return while the open
        // is held. The predicate tells when the thread is able to go on.
        Parking::Scope park([this] {
          std::lock_guard guard(mutex_);
          return passes_ > 0;
        });
        lock.lock();
        // A release() that comes between the unlock and this wait is not lost, because passes_ is
        // checked under the lock before sleeping.
        changed_.wait(lock, [this] { return passes_ > 0; });
        // Comes before the pass is taken: once passes_ drops to 0 the predicate is false again,
        // although this thread is already running.
        park.wake();
        // Each pass is used up by one open, so a single release() lets exactly one held open
        // continue.
        --passes_;
        --waiting_;
        lock.unlock();  // the scope ends without the lock its readiness takes
      }
    }
    return AudioFileReader::system().open(file);
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const fs::path gated_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_, and mutable because open() is const in the interface but has to count.
  mutable int opened_ = 0, passes_ = 0, waiting_ = 0;
};

TEST_F(VoiceprintWizard, ACancelledRunStaysCancelledWhereverItWas) {
  auto store = makeStore();
  PhaseLog log(*store);
  const fs::path audio = recording("meeting.wav", 10000);

  // During separation: the engine ends with its cancellation error.
  engine->hold();
  store->startWizard(audio, std::nullopt);
  // Returns once all work is blocked, so the cancellation is sure to hit the engine in the middle
  // of its separation.
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_EQ(engine->waiting(), 1);
  store->cancelWizard();
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "idle");
  // Lets the engine's cancellation error arrive. It must not turn the idle phase into a failed
  // one.
  settle();
  EXPECT_EQ(engine->waiting(), 0);
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "idle");

  // While a clip is cut: the run stops before its next clip and publishes nothing.
  engine->release(10);
  // Two segments, so that a second clip remains to be cut when the run is cancelled during the
  // first.
  engine->answerSeparation(SpeakerSeparation{{segment(0, 1000, 0), segment(2000, 2500, 0)}, {basis(0)}});
  GatedReader reader(audio);
  ScopedAudioFileReader scopedReader(reader);
  store->startWizard(audio, std::nullopt);
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_EQ(reader.waiting(), 1);
  store->cancelWizard();
  // One pass frees the held open only. If the run went on to another clip, that open would be held
  // too and waiting() would not return to 0 below.
  reader.release();
  settle();
  EXPECT_EQ(PhaseLog::describe(store->wizard.value()), "idle");
  EXPECT_EQ(std::count(log.phases.begin(), log.phases.end(), "annotating 1"), 0);
  EXPECT_EQ(reader.waiting(), 0);
}

TEST_F(VoiceprintWizard, AReplacedRunNeverPublishes) {
  auto store = makeStore();
  PhaseLog log(*store);
  const fs::path first = recording("first.wav", 10000), second = recording("second.wav", 10000);
  engine->answerSeparation([](const fs::path& audio, std::optional<int>, const SpeakerSeparationEngine::Progress& report) {
    report(0.5);
    // The runs differ in both speaker count and length, so a phase or a clip file shows which run
    // it came from: one speaker with 1000 ms for the first, two with 2000 ms for the second.
    const int speakers = audio.filename() == "first.wav" ? 1 : 2;
    const int length = audio.filename() == "first.wav" ? 1000 : 2000;
    SpeakerSeparation separation;
    for (int i = 0; i < speakers; ++i) {
      separation.segments.push_back(segment(i * 3000, i * 3000 + length, i));
      separation.embeddings.push_back(basis(static_cast<std::size_t>(i)));
    }
    return separation;
  });
  // Only first.wav is gated, so the second run is never held by the reader itself.
  GatedReader reader(first);
  ScopedAudioFileReader scopedReader(reader);
  store->startWizard(first, std::nullopt);
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_EQ(reader.waiting(), 1);  // the first run is cutting its first clip
  store->startWizard(second, std::nullopt);
  ASSERT_TRUE(Parking::waitUntilIdle());  // the second waits for its turn to cut
  // Frees the first run after it has been replaced. It finishes its open, but it must not publish
  // "annotating 1" or leave its clip in place of the second run's.
  reader.release();
  settle();
  EXPECT_EQ(session(*store).audioURL, second);
  EXPECT_EQ(std::count(log.phases.begin(), log.phases.end(), "annotating 1"), 0);
  EXPECT_EQ(log.phases.back(), "annotating 2");
  // The second run's clip replaced whatever the first one was writing under that name.
  EXPECT_EQ(VoiceprintStore::durationMs(session(*store).cards[0].clipURLs[0]), 2000);
}

}  // namespace
}  // namespace vorn
