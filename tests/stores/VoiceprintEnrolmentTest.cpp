/*
 * Runs enrolment, calibration, sample import and recognition against a store whose speaker engine
 * gives scripted embeddings. A test sets the engine's answer, starts a store task and finishes it
 * through run or failure, then compares the list in memory with store.json, the clips in samples,
 * the leftovers in scratch and the log. The answer stays in force until the next one is set, so
 * the order of those calls matters within a test. The last tests cover the matching threshold and
 * work that is dropped, overtaken by a deletion or cancelled.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Platform/AudioFileReader.hpp"
#include "stores/VoiceprintStoreFixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing::basis;
using testing::makeVoiceprint;

// One such component is enough to make an embedding unusable, which lets a test fail after the
// engine has answered normally.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

class VoiceprintEnrolment : public testing::VoiceprintStoreTest {
 protected:
  // Finishes the task before reading it; value() rethrows the task's error, so an unexpected
  // failure ends the test.
  template <class T>
  T run(Task<T> task) {
    finish(task);
    return task.value();
  }
  // The error value() of an enrolment throws; none (and a failure) when it throws none.
  template <class Error, class T>
  std::optional<Error> failure(Task<T> task) {
    // An error of another type passes the catch below and fails the test as an uncaught exception.
    // The caught one is returned by copy, as its Error part only.
    finish(task);
    try {
      task.value();
    } catch (const Error& error) {
      return error;
    }
    ADD_FAILURE() << "no error of the expected type";
    return std::nullopt;
  }
};

TEST_F(VoiceprintEnrolment, FromOneRecording) {
  auto store = makeStore();
  // Longer than a clip can be, so the sample's duration (12000, the whole recording) and the
  // clip's length (8000) can be told apart.
  const fs::path audio = recording("reading.wav", 12000);
  const Voiceprint v = run(store->register_("  Anna  ", Voiceprint::Source::reading, audio));

  EXPECT_EQ(v.name, "  Anna  ");  // as typed
  EXPECT_EQ(v.colorIndex, 1);
  EXPECT_EQ(v.sampleCount, 1);
  EXPECT_EQ(v.embedding, basis(0));
  ASSERT_EQ(v.sampleClips.size(), 1u);
  ASSERT_TRUE(v.samples);
  EXPECT_EQ((*v.samples)[0].clip, v.sampleClips[0]);
  EXPECT_EQ((*v.samples)[0].durationMs, 12000);
  EXPECT_EQ((*v.samples)[0].source, Voiceprint::Source::reading);
  EXPECT_EQ(store->voiceprints.value(), std::vector<Voiceprint>{v});
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "  Anna  ");
  // The clip is the first 8 seconds.
  EXPECT_EQ(VoiceprintStore::durationMs(root / "samples" / v.sampleClips[0]), 8000);

  // The library figure in the log counts the new person too: 1 after the first enrolment.
  const auto logged = this->logged("enroll");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "notice");
  EXPECT_EQ(logged[0]["category"], "voiceprint");
  EXPECT_EQ(logged[0]["source"], "reading");
  EXPECT_EQ(logged[0]["library"], 1);
}

TEST_F(VoiceprintEnrolment, ColoursRepeatEveryFourPeople) {
  auto store = makeStore();
  const fs::path audio = recording("reading.wav", 2000);
  // Indexes start at 1, not 0, so the fifth person is back at 1.
  std::vector<std::int64_t> colours;
  for (int i = 0; i < 5; ++i) colours.push_back(run(store->register_("P", Voiceprint::Source::imported, audio)).colorIndex);
  EXPECT_EQ(colours, (std::vector<std::int64_t>{1, 2, 3, 4, 1}));
}

TEST_F(VoiceprintEnrolment, AFailedOrUnusableEmbeddingChangesNothing) {
  auto store = makeStore();
  // 6000 ms passes the minimum for meetings, so the refusal further down comes from the embedding
  // and not from the length.
  const fs::path audio = recording("reading.wav", 6000);
  // The engine's own error reaches the caller unchanged, while a bad embedding is turned into a
  // VoiceprintError.
  engine->answerEmbedding([](const fs::path&) -> Embedding { throw std::runtime_error("no model"); });
  EXPECT_STREQ(failure<std::runtime_error>(store->register_("Anna", Voiceprint::Source::reading, audio))->what(),
               "no model");

  engine->answerEmbedding([](const fs::path&) { return Embedding{0.5f, kNaN, 0.5f, 0.5f}; });
  EXPECT_EQ(failure<VoiceprintError>(store->register_("Anna", Voiceprint::Source::reading, audio)),
            VoiceprintError(VoiceprintError::unusableEmbedding{}));
  EXPECT_EQ(failure<VoiceprintError>(store->registerFromMeeting("Anna", audio, {{0, 6000}})),
            VoiceprintError(VoiceprintError::unusableEmbedding{}));

  EXPECT_TRUE(store->voiceprints.value().empty());
  EXPECT_TRUE(filesIn(root / "samples").empty());
  EXPECT_TRUE(filesIn(root / "scratch").empty());
  // A refused enrolment must not even create the library file.
  EXPECT_FALSE(fs::exists(root / "store.json"));

  // The refusal kept the library sound: the next enrolment is saved.
  engine->answerEmbedding([](const fs::path&) { return basis(2); });
  run(store->register_("Ben", Voiceprint::Source::reading, audio));
  EXPECT_EQ(storeJSON()["voiceprints"].size(), 1u);
}

TEST_F(VoiceprintEnrolment, FromAMeetingNeedsANameAndFiveSecondsOfSpeech) {
  // A row with an error expects that refusal; a row without one expects an enrolment.
  struct Row {
    const char* name;
    std::string person;
    std::vector<AudioSpan> segments;
    std::optional<VoiceprintError> error;
  };
  // Speech is the sum of end minus start: 2000 + 2999 = 4999 is refused, 2500 + 2500 = 5000 is
  // accepted even though both spans are the same. A reversed span adds 0 rather than taking 8000
  // away. The blank name comes with 9000 ms, so only the name can be at fault.
  const std::vector<Row> rows = {
      {"blank name", " \n\t", {{0, 9000}}, VoiceprintError(VoiceprintError::emptyName{})},
      {"no segments", "Anna", {}, VoiceprintError(VoiceprintError::tooShort{0})},
      {"4999 ms", "Anna", {{1000, 3000}, {5000, 7999}}, VoiceprintError(VoiceprintError::tooShort{4999})},
      {"reversed segments count nothing", "Anna", {{9000, 1000}, {0, 4999}},
       VoiceprintError(VoiceprintError::tooShort{4999})},
      {"overlapping segments count twice", "Anna", {{0, 2500}, {0, 2500}}, std::nullopt},
      {"exactly 5000 ms", "\n Ben \t", {{2000, 7000}}, std::nullopt},
  };
  auto store = makeStore();
  const fs::path meeting = recording("meeting.wav", 10000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one store and one log, so each is judged by what it adds to these counts.
    const std::size_t before = store->voiceprints.value().size();
    const std::size_t warnings = logged("enroll.tooShort").size();
    if (row.error) {
      EXPECT_EQ(failure<VoiceprintError>(store->registerFromMeeting(row.person, meeting, row.segments)), *row.error);
      EXPECT_EQ(store->voiceprints.value().size(), before);
      const auto* tooShort = std::get_if<VoiceprintError::tooShort>(&row.error->value());
      // A blank name logs no such warning. The assertion also guards the back() below against an
      // empty list.
      ASSERT_EQ(logged("enroll.tooShort").size(), warnings + (tooShort ? 1 : 0));
      if (tooShort) {
        const auto warning = logged("enroll.tooShort").back();
        EXPECT_EQ(warning["level"], "warning");
        EXPECT_EQ(warning["ms"], tooShort->totalMs);
        EXPECT_EQ(warning["minMs"], 5000);
      }
      continue;
    }
    const Voiceprint v = run(store->registerFromMeeting(row.person, meeting, row.segments));
    // Names from a meeting are trimmed, so "\n Ben \t" becomes "Ben", while register_ keeps what
    // was typed.
    EXPECT_EQ(v.name, std::string(detail::trimmed(row.person, detail::TrimSet::blanksAndLineBreaks)));
    EXPECT_EQ(v.source, Voiceprint::Source::meeting);
    // Both accepted rows add up to exactly 5000 ms, so the fixed number holds for either.
    EXPECT_EQ((*v.samples)[0].durationMs, 5000);
    EXPECT_EQ(VoiceprintStore::durationMs(root / "samples" / v.sampleClips[0]), 5000);
    const auto enrolled = logged("enroll").back();
    EXPECT_EQ(enrolled["source"], "meeting");
    EXPECT_EQ(enrolled["ms"], 5000);
    EXPECT_EQ(enrolled["segments"], row.segments.size());
    EXPECT_EQ(enrolled["library"], before + 1);
  }
  EXPECT_TRUE(filesIn(root / "scratch").empty());
  EXPECT_EQ(VornCoreL10n::string("Please enter a name"), VoiceprintError(VoiceprintError::emptyName{}).what());
}

TEST_F(VoiceprintEnrolment, ScratchFilesLiveOnlyWhileTheirOperationRuns) {
  auto store = makeStore();
  const fs::path meeting = recording("meeting.wav", 10000);
  std::vector<std::int64_t> joinedMs;
  // Measures the joined file while it still exists, since it is gone once the operation ends. Only
  // the second call throws, so the later calibration gets an answer again.
  engine->answerEmbedding([&](const fs::path& file) {
    joinedMs.push_back(VoiceprintStore::durationMs(file));
    if (joinedMs.size() == 2) throw std::runtime_error("engine gone");
    return basis(0);
  });
  // The two spans are joined into one file of 3000 + 3000 = 6000 ms.
  const Voiceprint anna = run(store->registerFromMeeting("Anna", meeting, {{6000, 9000}, {0, 3000}}));
  failure<std::runtime_error>(store->registerFromMeeting("Ben", meeting, {{0, 6000}}));
  EXPECT_EQ(joinedMs, (std::vector<std::int64_t>{6000, 6000}));
  ASSERT_EQ(engine->embedded().size(), 2u);
  EXPECT_EQ(engine->embedded()[0].parent_path(), root / "scratch");
  EXPECT_TRUE(engine->embedded()[0].filename().string().starts_with("enroll-"));
  EXPECT_TRUE(filesIn(root / "scratch").empty());
  // Ben's enrolment failed in the engine, so only Anna's clip may remain.
  EXPECT_EQ(filesIn(root / "samples"), anna.sampleClips);

  // A source that cannot be read fails the enrolment; its scratch file goes too.
  failure<AudioFileError>(store->registerFromMeeting("Cleo", temp / "missing.wav", {{0, 6000}}));
  run(store->calibrate(anna.id, meeting, {{0, 3000}}));
  EXPECT_TRUE(engine->embedded().back().filename().string().starts_with("calib-"));
  EXPECT_TRUE(filesIn(root / "scratch").empty());
}

TEST_F(VoiceprintEnrolment, CalibrationFoldsTwoSecondsOrMoreAndOtherwiseOnlyMarks) {
  auto store = makeStore();
  const fs::path meeting = recording("meeting.wav", 10000);
  Voiceprint anna = makeVoiceprint("Anna", basis(0));
  anna.sampleClips = {"A.wav"};
  store->loadDemo({anna});

  // 1000 + 999 = 1999 ms, one short of the two seconds: the person is marked as recognised and the
  // engine is not asked.
  run(store->calibrate(anna.id, meeting, {{0, 1000}, {2000, 2999}}));
  Voiceprint marked = store->voiceprints.value()[0];
  EXPECT_TRUE(marked.lastRecognizedAt);
  EXPECT_EQ(marked.sampleCount, 1);
  EXPECT_TRUE(engine->embedded().empty());

  engine->answerEmbedding([](const fs::path&) { return basis(1); });
  // 1000 + 1000 = 2000 ms, just enough to fold in a second sample.
  run(store->calibrate(anna.id, meeting, {{0, 1000}, {2000, 3000}}));
  const Voiceprint folded = store->voiceprints.value()[0];
  EXPECT_EQ(folded.sampleCount, 2);
  // Calibration adds a sample with an empty clip name and leaves the list of clips alone.
  EXPECT_EQ(folded.sampleClips, anna.sampleClips);
  ASSERT_EQ(folded.samples->size(), 2u);
  EXPECT_EQ((*folded.samples)[1].clip, "");
  EXPECT_EQ((*folded.samples)[1].durationMs, 2000);
  // The mean of the two unit vectors is (0.5, 0.5, 0, 0); scaled back to length 1, each of the two
  // components becomes about 0.707.
  EXPECT_NEAR(folded.embedding[1], std::sqrt(0.5f), 1e-6);
  EXPECT_EQ(storeJSON()["voiceprints"][0]["sampleCount"], 2);

  // An engine failure or an unusable embedding only marks.
  for (auto answer : std::vector<testing::ScriptedSpeakerEngine::EmbeddingAnswer>{
           [](const fs::path&) -> Embedding { throw std::runtime_error("busy"); },
           [](const fs::path&) { return Embedding{kNaN, 0, 0, 0}; }}) {
    engine->answerEmbedding(answer);
    run(store->calibrate(anna.id, meeting, {{0, 5000}}));
    EXPECT_EQ(store->voiceprints.value()[0].sampleCount, 2);
    // The count stays at 2, but the mark must still move past the time of the successful fold.
    EXPECT_GT(*store->voiceprints.value()[0].lastRecognizedAt, *folded.lastRecognizedAt);
  }
  // An id that is not in the library ends quietly and must not add anyone.
  run(store->calibrate(UUID::random(), meeting, {{0, 5000}}));
  EXPECT_EQ(store->voiceprints.value().size(), 1u);
}

TEST_F(VoiceprintEnrolment, AnImportedSampleFoldsInWithWhatCanBeCut) {
  auto store = makeStore();
  Voiceprint bare = makeVoiceprint("Bare", basis(0), false);
  // The count serves as the weight of the old embedding when there is no sample list.
  bare.sampleCount = 3;
  store->loadDemo({bare});
  engine->answerEmbedding([](const fs::path&) { return basis(1); });
  run(store->appendSample(bare.id, recording("short.wav", 3500)));

  const Voiceprint v = store->voiceprints.value()[0];
  EXPECT_EQ(v.sampleCount, 4);
  EXPECT_FALSE(v.samples);  // without a sample list only the embedding moves: (3·old + new) / 4
  // 3·(1, 0) + (0, 1) = (3, 1), whose length is √10, so the components become about 0.949 and
  // 0.316.
  EXPECT_NEAR(v.embedding[0], 3 / std::sqrt(10.0f), 1e-6);
  EXPECT_NEAR(v.embedding[1], 1 / std::sqrt(10.0f), 1e-6);
  ASSERT_EQ(v.sampleClips.size(), 1u);
  // The recording is shorter than the eight-second limit, so the clip is the whole of it.
  EXPECT_EQ(VoiceprintStore::durationMs(root / "samples" / v.sampleClips[0]), 3500);

  // An engine failure, or an unusable embedding: nothing changes, nothing is cut.
  for (auto answer : std::vector<testing::ScriptedSpeakerEngine::EmbeddingAnswer>{
           [](const fs::path&) -> Embedding { throw std::runtime_error("busy"); },
           [](const fs::path&) { return Embedding{kNaN, 0, 0, 0}; }}) {
    engine->answerEmbedding(answer);
    // Unlike an enrolment, this task completes without throwing when the engine fails, so the
    // unchanged voiceprint and the single earlier clip are the evidence.
    run(store->appendSample(bare.id, recording("short.wav", 3500)));
    EXPECT_EQ(store->voiceprints.value()[0], v);
    EXPECT_EQ(filesIn(root / "samples").size(), 1u);
  }

  // An audio file whose clip cannot be cut still gives its sample, without a clip.
  Voiceprint listed = makeVoiceprint("Listed", basis(0));
  store->loadDemo({listed});
  // The embedding has to succeed here, so that cutting the clip is the only step that fails.
  engine->answerEmbedding([](const fs::path&) { return basis(0); });
  testing::writeFile(temp / "not-audio.wav", "text");
  run(store->appendSample(listed.id, temp / "not-audio.wav"));
  const Voiceprint noClip = store->voiceprints.value()[0];
  ASSERT_EQ(noClip.samples->size(), 2u);
  EXPECT_EQ((*noClip.samples)[1].clip, "");
  EXPECT_EQ((*noClip.samples)[1].durationMs, 0);
  EXPECT_TRUE(noClip.sampleClips.empty());
}

// A query whose cosine with (1, 0, 0, 0), as the matcher computes it, is exactly `target`.
Embedding queryAt(float target) {
  const float x = target;
  // Starts on the unit circle, where the cosine should equal x, but float rounding can miss the
  // target by a little.
  float y = std::sqrt(1 - x * x);
  for (int step = 0; step < 100000; ++step) {
    const Embedding query{x, y, 0, 0};
    const float cosine = VoiceprintMath::cosine(query, Embedding{1, 0, 0, 0});
    if (cosine == target) return query;
    // A larger y lengthens the query and lowers its cosine, so y moves one float up when the
    // cosine is too high and one down when it is too low.
    y = std::nextafter(y, cosine > target ? 2.0f : 0.0f);
  }
  ADD_FAILURE() << "no query at " << target;
  return {};
}

TEST_F(VoiceprintEnrolment, RecognitionStartsAtExactlyTheThreshold) {
  auto store = makeStore();
  EXPECT_FALSE(store->recognize(basis(0)));
  // Far is at right angles to the queries and scores 0. Near comes second in the list, so
  // returning the first person would be noticed.
  store->loadDemo({makeVoiceprint("Far", basis(2)), makeVoiceprint("Near", Embedding{1, 0, 0, 0})});

  const auto match = store->recognize(queryAt(0.35f));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->voiceprint.name, "Near");
  EXPECT_EQ(match->similarity, 0.35f);
  // The next float below 0.35 must already fail, which pins the comparison as inclusive.
  EXPECT_FALSE(store->recognize(queryAt(std::nextafter(0.35f, 0.0f))));
  EXPECT_FALSE(store->recognize(Embedding{1, 0, 0}));  // another length: similarity 0
  EXPECT_FALSE(store->recognize({}));
}

TEST_F(VoiceprintEnrolment, WorkWhoseStepNeverRanLeavesNothingBehind) {
  auto store = makeStore();
  const fs::path audio = recording("reading.wav", 9000);
  {
    // The engine answers and the clip is cut, but the main thread never ran the step
    // before the caller dropped the task: the step is abandoned and the clip removed.
    Task<Voiceprint> dropped = store->register_("Anna", Voiceprint::Source::reading, audio);
    // Waits for the background work without draining the main thread, so the clip is on disk while
    // nobody in the library owns it yet.
    ASSERT_TRUE(Parking::waitUntilIdle());
    EXPECT_EQ(filesIn(root / "samples").size(), 1u);
  }
  settle();
  EXPECT_TRUE(store->voiceprints.value().empty());
  EXPECT_TRUE(filesIn(root / "samples").empty());

  // A voiceprint deleted while its sample was being made gets nothing, and keeps no clip.
  Voiceprint anna = makeVoiceprint("Anna", basis(0));
  store->loadDemo({anna, makeVoiceprint("Ben", basis(1))});
  // Keeps the engine from answering, so the deletion is sure to come before the sample is ready.
  // It must be released before finish, or the append could not end.
  engine->hold();
  Task<void> append = store->appendSample(anna.id, audio);
  ASSERT_TRUE(Parking::waitUntilIdle());
  store->delete_(anna.id);
  engine->release();
  finish(append);
  // Anna must not be brought back by the late sample, and Ben must not receive it.
  ASSERT_EQ(store->voiceprints.value().size(), 1u);
  EXPECT_EQ(store->voiceprints.value()[0].name, "Ben");
  EXPECT_TRUE(filesIn(root / "samples").empty());

  // Cancelled while the engine works: nothing at all.
  Task<Voiceprint> cancelled = store->register_("Cleo", Voiceprint::Source::reading, audio);
  ASSERT_TRUE(Parking::waitUntilIdle());
  // The step that would add Cleo has not run on the main thread yet, so cancelling must still
  // prevent it, and value() reports the cancellation instead of a voiceprint.
  cancelled.cancel();
  finish(cancelled);
  EXPECT_THROW(cancelled.value(), CancellationError);
  EXPECT_EQ(store->voiceprints.value().size(), 1u);
  EXPECT_TRUE(filesIn(root / "samples").empty());
}

}  // namespace
}  // namespace vorn
