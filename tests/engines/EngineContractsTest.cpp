// Conformers that implement only what each contract requires, to show what the defaults
// give them; the simulated separation engine on a virtual clock, cancellation included;
// and the values the engines exchange.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "Engines/CaptureEngine.hpp"
#include "Engines/DetectionEngine.hpp"
#include "Engines/InferenceEngine.hpp"
#include "Engines/LiveTranscriptionEngine.hpp"
#include "Engines/MeetingAppCaptureOption.hpp"
#include "Engines/MockSpeakerSeparationEngine.hpp"
#include "Engines/SpeakerSeparationEngine.hpp"
#include "Engines/VoiceprintMath.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/JSON/JSONDecodingError.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Platform/Fake/FakeClock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Leaves startDegradation, setMuted and degradations to CaptureEngine, so the test below runs the
// inherited versions. Both streams are handed out already finished, so a reader would stop at
// once.
class MinimalCapture final : public CaptureEngine {
 public:
  void start(const CaptureSourceKind&) override {}
  void pause() override {}
  void resume() override {}
  std::optional<std::filesystem::path> stop() override { return std::nullopt; }
  AsyncStream<CaptureLevels> levels() override { return AsyncStream<CaptureLevels>::finished(); }
  AsyncStream<LiveAudioChunk> liveAudio() override { return AsyncStream<LiveAudioChunk>::finished(); }
};

TEST(EngineContractsTest, CaptureDefaultsReportNoProblemAndFinishAtOnce) {
  MinimalCapture capture;
  // Calls go through the base reference, so what is checked is what a caller holding only the
  // interface gets.
  CaptureEngine& engine = capture;
  engine.start(CaptureSourceKind::microphoneOnly{});
  EXPECT_EQ(engine.startDegradation(), std::nullopt);
  // No expectation follows: the inherited version only has to accept the call without throwing.
  engine.setMuted(LiveTrack::microphone, true);
  auto degradations = engine.degradations();
  // The inherited stream has to be finished already. If it were left open, next() would wait for
  // an event that nothing here sends.
  EXPECT_EQ(degradations.next(), std::nullopt);
}

// Keeps the arguments of the latest full call, so the test can see what the shorter forms fill in.
// The using-declaration is needed because overriding one transcribe hides the base class's other
// overloads of that name.
class RecordingInference final : public InferenceEngine {
 public:
  using InferenceEngine::transcribe;
  std::vector<Voiceprint> voiceprints;
  // Starts as a text no call passes, so an empty context afterwards must have come from a call.
  std::string context = "unset";
  Transcript transcribe(const std::filesystem::path&, TranscriptionLanguage, const std::vector<Voiceprint>& v,
                        const std::string& c, const Progress& progress) override {
    voiceprints = v;
    context = c;
    // One report per full call, so the number of reports tells how many calls got through with the
    // caller's callback intact.
    progress(TranscriptionProgress{1.0, "done"});
    return Transcript{};
  }
};

TEST(EngineContractsTest, ShorterTranscribeFormsReachTheFullOne) {
  RecordingInference inference;
  std::vector<TranscriptionProgress> reports;
  auto progress = [&](const TranscriptionProgress& p) { reports.push_back(p); };
  Voiceprint known;
  known.name = "Ada";

  // Seeded with a voiceprint so that the empty list checked next must have been written by the
  // call, not left from construction.
  inference.voiceprints = {known};
  inference.transcribe("/audio", TranscriptionLanguage::english, progress);
  EXPECT_TRUE(inference.voiceprints.empty());
  EXPECT_EQ(inference.context, "");

  inference.transcribe("/audio", TranscriptionLanguage::english, {known}, progress);
  ASSERT_EQ(inference.voiceprints.size(), 1u);
  EXPECT_EQ(inference.context, "");
  // Two identical reports, one for each shorter form called above.
  EXPECT_EQ(reports, (std::vector<TranscriptionProgress>{{1.0, "done"}, {1.0, "done"}}));

  InferenceEngine& engine = inference;
  // Neither prewarm nor unload is overridden above, so these run the inherited versions, which
  // only have to return.
  engine.prewarm(TranscriptionLanguage::chineseMixed);
  engine.unload();
}

// Implements requirement 3 only (with the other required members): each call returns a
// new separation, so equal results prove the forms share the one implementation.
class MinimalSeparation final : public SpeakerSeparationEngine {
 public:
  // Counts passes through separateSamples, the one form that the shaped and region forms should
  // end in.
  int calls = 0;
  std::string embeddingSpace() const override { return "minimal"; }
  SpeakerSeparation separateAudio(const std::filesystem::path&, std::optional<int>, const Progress&) override {
    return {};
  }
  SpeakerSeparation separateSamples(const std::vector<float>& samples, std::optional<int> numSpeakers,
                                    const Progress& progress) override {
    ++calls;
    progress(1.0);
    // Packs the arguments into the segment: its end is the number of samples and its speaker index
    // the count asked for, or -1 for none. 48 samples and a count of 3 give {0, 48, 3}, so a
    // forwarding form that dropped or changed either argument would no longer equal the plain
    // result.
    return SpeakerSeparation{{{0, static_cast<std::int64_t>(samples.size()), numSpeakers.value_or(-1)}}, {{1}}};
  }
  Embedding embedding(const std::filesystem::path&) override { return {}; }
};

TEST(EngineContractsTest, ShapedAndRegionSeparationsForwardToThePlainOne) {
  MinimalSeparation minimal;
  SpeakerSeparationEngine& engine = minimal;
  std::vector<float> samples(48, 0.1f);
  int progressCalls = 0;
  auto progress = [&](double) { ++progressCalls; };
  SpeakerSeparation plain = engine.separateSamples(samples, 3, progress);
  for (auto shape : {SeparationTrackShape::recordedSystemTrack, SeparationTrackShape::importedFullMix}) {
    EXPECT_EQ(engine.separateSamples(samples, 3, shape, progress), plain);
    // Regions are tried both absent and present, since both have to reach the same plain call.
    for (const auto& regions : {std::optional<std::vector<ClosedIntRange>>{},
                                std::optional<std::vector<ClosedIntRange>>{{{0, 10}, {20, 30}}}}) {
      EXPECT_EQ(engine.separateSamples(samples, 3, shape, regions, progress), plain);
    }
  }
  // One plain call, then for each of the two shapes one shaped call and two with regions: 1 + 2 ×
  // 3 = 7. The progress count must agree, as each pass reports once.
  EXPECT_EQ(minimal.calls, 7);
  EXPECT_EQ(progressCalls, 7);
  engine.unload();
}

// A session that holds both ends of one stream: feed() yields into it, finish() closes it and
// events() gives the reading end away. Nothing is transcribed; each chunk comes straight back as a
// partial event.
class EchoSession final : public LiveTranscriptionSession {
 public:
  EchoSession() {
    auto pair = AsyncStream<LiveTranscriptEvent>::make();
    stream_.emplace(std::move(pair.stream));
    continuation_.emplace(pair.continuation);
  }
  void feed(const LiveAudioChunk& chunk) override {
    // The text is the chunk's sample count, so an event can be traced to its chunk: 160 samples
    // give "160", an empty chunk "0".
    continuation_->yield(LiveTranscriptEvent{LiveTranscriptEvent::partial{chunk.track, 0, std::to_string(chunk.samples.size())}});
  }
  void finish() override { continuation_->finish(); }
  // Moves the stream out but leaves the optional engaged, so call this once per session; a second
  // call would return a moved-from stream.
  AsyncStream<LiveTranscriptEvent> events() override { return std::move(*stream_); }

 private:
  std::optional<AsyncStream<LiveTranscriptEvent>> stream_;
  std::optional<AsyncStream<LiveTranscriptEvent>::Continuation> continuation_;
};

class EchoEngine final : public LiveTranscriptionEngine {
 public:
  std::unique_ptr<LiveTranscriptionSession> makeSession() override { return std::make_unique<EchoSession>(); }
};

TEST(EngineContractsTest, ALiveSessionIsFedOnOneTaskAndReadOnAnother) {
  EchoEngine engine;
  auto session = engine.makeSession();
  // events() is called here on the test's thread, before the task exists. The lambda then owns the
  // stream, and is mutable because it reads from its own captured copy.
  Task<std::vector<LiveTranscriptEvent>> reader([events = session->events()]() mutable {
    std::vector<LiveTranscriptEvent> seen;
    while (auto event = events.next()) seen.push_back(*event);
    return seen;
  });
  // Nothing waits for the reader to start, so the expected list holds only if the stream keeps
  // events until they are read.
  session->feed(LiveAudioChunk{LiveTrack::system, std::vector<std::int16_t>(160), 16000});
  session->feed(LiveAudioChunk{LiveTrack::microphone, {}, 16000});
  // Ends the reader's loop. Without it next() would go on waiting and reader.value() below would
  // not return.
  session->finish();
  EXPECT_EQ(reader.value(), (std::vector<LiveTranscriptEvent>{
                                {LiveTranscriptEvent::partial{LiveTrack::system, 0, "160"}},
                                {LiveTranscriptEvent::partial{LiveTrack::microphone, 0, "0"}},
                            }));
}

// Member order matters: clock_ is built before scoped_, which refers to it, and mock_ comes last.
// Destruction runs the other way, so clock_ outlives both.
class MockSeparationTest : public testing::Test {
 protected:
  FakeClock clock_;
  ScopedClock scoped_{clock_};
  MockSpeakerSeparationEngine mock_;
};

TEST_F(MockSeparationTest, ReportsProgressAfterEachPauseThenReturnsTheSimulatedSeparation) {
  std::vector<double> progress;
  std::mutex mutex;
  ClockInstant start = clock_.now();
  // Runs on its own task because the engine sleeps on the virtual clock and only the test's thread
  // moves that clock; a direct call would wait for good.
  Task<SpeakerSeparation> separation([&] {
    return mock_.separateSamples({}, std::nullopt, [&](double p) {
      // The callback runs on the task's thread, hence the lock. The comparison further down needs
      // none, because value() has returned by then and the task has ended.
      std::lock_guard lock(mutex);
      progress.push_back(p);
    });
  });
  for (int pause = 0; pause < 4; ++pause) {
    // Wait for the engine to be asleep before moving the clock. An advance made too early would
    // wake nobody, and the pause would then be measured from the later time and not end within the
    // four steps.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(300ms);
  }
  SpeakerSeparation result = separation.value();
  // Four pauses of 300 ms make 1200 ms of virtual time, with no real waiting for it.
  EXPECT_EQ(clock_.now() - start, 1200ms);
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));

  ASSERT_EQ(result.segments.size(), 12u);
  // The two segments checked fit one start every 5000 ms and a length of 4200 ms: segment 11 runs
  // from 55000 to 59200. With no count asked for there are two speakers, so segment 11 belongs to
  // speaker 11 % 2 = 1.
  EXPECT_EQ(result.segments[0], (SpeakerSegment{0, 4200, 0}));
  EXPECT_EQ(result.segments[11], (SpeakerSegment{55000, 59200, 1}));
  ASSERT_EQ(result.speakerCount(), 2u);
  // Speaker k's embedding is all zeros but for a 1 at position k, so the second speaker has it at
  // position 1.
  Embedding second(192, 0.0f);
  second[1] = 1;
  EXPECT_EQ(result.embeddings[1], second);
  EXPECT_EQ(mock_.embeddingSpace(), "mock-basis");
}

TEST_F(MockSeparationTest, ShapedFormsGiveTheSameResultAndCountsAreHonoured) {
  // Runs one call on a task and steps it through its four pauses. Moving to the next deadline
  // works whatever the length of a pause. EXPECT is used instead of ASSERT because ASSERT leaves
  // with a bare return, which a function returning a value cannot do.
  auto run = [&](auto call) {
    Task<SpeakerSeparation> task(call);
    for (int pause = 0; pause < 4; ++pause) {
      EXPECT_TRUE(clock_.waitForSleepers(1));
      clock_.advanceToNextDeadline();
    }
    return task.value();
  };
  // A null progress callback has to be accepted by the plain, shaped and region forms alike.
  auto plain = run([&] { return mock_.separateSamples({1}, 3, nullptr); });
  auto shaped = run([&] { return mock_.separateSamples({1}, 3, SeparationTrackShape::importedFullMix, nullptr); });
  auto regions = run([&] {
    return mock_.separateSamples({1}, 3, SeparationTrackShape::recordedSystemTrack,
                                 std::vector<ClosedIntRange>{{0, 1}}, nullptr);
  });
  EXPECT_EQ(shaped, plain);
  EXPECT_EQ(regions, plain);
  EXPECT_EQ(plain.speakerCount(), 3u);
  // Segments go to speakers in turn, so with three speakers segment 5 belongs to 5 % 3 = 2.
  EXPECT_EQ(plain.segments[5].speakerIndex, 2);
  // Called directly, with no task and nobody moving the clock, so the count of 0 must be rejected
  // before the first pause; otherwise this line would hang.
  EXPECT_THROW(mock_.separateSamples({}, 0, nullptr), std::invalid_argument);
}

TEST_F(MockSeparationTest, SpeakerCountsAtTheEdgesAndEnrolledVoicesMatchSpeakerZero) {
  auto separate = [&](std::optional<int> count) {
    // No file is created at this path, so the simulated engine must manage without opening it.
    Task<SpeakerSeparation> task([&] { return mock_.separateAudio("/any.wav", count, nullptr); });
    for (int pause = 0; pause < 4; ++pause) {
      EXPECT_TRUE(clock_.waitForSleepers(1));
      clock_.advanceToNextDeadline();
    }
    return task.value();
  };
  struct Case {
    int count;
    std::vector<std::int64_t> speakersOfSegments;
  };
  // Each of the twelve segments goes to speaker i % count: a count of 1 gives only zeros, and a
  // count of 12 or more gives 0 to 11.
  const Case cases[] = {
      {1, std::vector<std::int64_t>(12, 0)},
      {13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},  // speaker 12 has no segment
      {200, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  // A person enrolled through the simulated engine, whatever the audio.
  const Embedding enrolled = mock_.embedding("/reading.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const SpeakerSeparation result = separate(c.count);
    std::vector<std::int64_t> speakers;
    for (const auto& segment : result.segments) speakers.push_back(segment.speakerIndex);
    EXPECT_EQ(speakers, c.speakersOfSegments);
    // Every speaker asked for gets an embedding, even one without a segment: a count of 200 gives
    // 200 embeddings but only twelve speakers heard.
    ASSERT_EQ(result.speakerCount(), static_cast<std::size_t>(c.count));
    for (std::size_t k = 0; k < result.embeddings.size(); ++k) {
      ASSERT_EQ(result.embeddings[k].size(), 192u);
      // The enrolled embedding has its 1 at position 0. It therefore matches speaker 0, and at a
      // count of 200 also speaker 192, whose position wraps to 0; all others are orthogonal. The
      // vectors hold only zeros and a single 1, which is why exact float comparison works.
      EXPECT_EQ(VoiceprintMath::cosine(enrolled, result.embeddings[k]), k % 192 == 0 ? 1.0f : 0.0f) << k;
    }
  }
  EXPECT_EQ(separate(200).embeddings[192], separate(200).embeddings[0]) << "positions wrap at 192";
}

TEST_F(MockSeparationTest, CancellationDuringAPauseEndsPromptlyWithTheCancellationError) {
  // Atomic because the task's thread increments it while the test's thread owns and reads it.
  std::atomic<int> progressCalls = 0;
  ClockInstant start = clock_.now();
  Task<SpeakerSeparation> separation([&] { return mock_.separateSamples({}, 2, [&](double) { ++progressCalls; }); });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(300ms);  // first pause over: one progress report
  // The engine reports between its first and second pause, so once it sleeps again the first
  // report has been made. The cancel below then meets a sleeping engine and the count of 1 is
  // exact.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  separation.cancel();  // during the second pause; the clock does not move again
  EXPECT_THROW(separation.value(), CancellationError);
  EXPECT_EQ(progressCalls, 1);
  // Still 300 ms, so the second pause was cut short and did not run out.
  EXPECT_EQ(clock_.now() - start, 300ms);
  // The task is let go before the sleepers are counted; a cancelled sleep must not stay registered
  // on the clock.
  separation.reset();
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST(EngineValuesTest, CaptureSourceChoices) {
  using App = CaptureSourceKind::microphoneAndApp;
  struct Case {
    std::optional<MeetingSource> detected;
    std::optional<CaptureSourceKind> expected;
  };
  // No detection, a manual meeting and an imported one give no app to capture. Meet is captured
  // through Chrome's bundle but keeps its own display name, and Safari maps to the bundle
  // com.apple.WebKit.GPU.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {MeetingSource::manual, std::nullopt},
      {MeetingSource::imported, std::nullopt},
      {MeetingSource::chrome, CaptureSourceKind{App{"com.google.Chrome", "Chrome"}}},
      {MeetingSource::meet, CaptureSourceKind{App{"com.google.Chrome", displayName(MeetingSource::meet)}}},
      {MeetingSource::safari, CaptureSourceKind{App{"com.apple.WebKit.GPU", "Safari"}}},
      {MeetingSource::zoom, CaptureSourceKind{App{"us.zoom.xos", displayName(MeetingSource::zoom)}}},
      {MeetingSource::ego, CaptureSourceKind{App{std::string(*appBundleID(MeetingSource::ego)), "ego"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetingAppCaptureOption::captureSource(c.detected), c.expected)
        << (c.detected ? rawValue(*c.detected) : "none");
  }

  // Expected titles are looked up through VornCoreL10n as well, so the checks hold in whichever
  // language is in force.
  EXPECT_EQ(MeetingAppCaptureOption::title(std::nullopt), VornCoreL10n::string("Microphone + meeting app"));
  EXPECT_EQ(MeetingAppCaptureOption::title(MeetingSource::safari), VornCoreL10n::string("Microphone + %@", {"Safari"}));
  EXPECT_EQ(MeetingAppCaptureOption::title(MeetingSource::teams),
            VornCoreL10n::string("Microphone + %@", {displayName(MeetingSource::teams)}));

  CaptureSourceKind chrome{App{"com.google.Chrome", "Chrome"}};
  CaptureSourceKind renamed{App{"com.google.Chrome", "Google Chrome"}};
  // Equality covers the display name too: the same bundle under two names makes two different
  // sources.
  EXPECT_NE(chrome, renamed);
  EXPECT_EQ(chrome.displayName(), VornCoreL10n::string("Microphone + %@", {"Chrome"}));
  // The log tag is the bare name of the choice, without the app's bundle or display name.
  EXPECT_EQ(logTagValue(chrome), "microphoneAndApp");
  EXPECT_EQ(logTagValue(CaptureSourceKind{CaptureSourceKind::microphoneAndSystem{}}), "microphoneAndSystem");
}

TEST(EngineValuesTest, TracksSeparationsAndEvents) {
  EXPECT_EQ(fromRawValue<LiveTrack>("microphone"), LiveTrack::microphone);
  EXPECT_EQ(fromRawValue<LiveTrack>("system"), LiveTrack::system);
  // Raw names must match exactly: a shortened name or a capital letter gives nullopt, not the
  // nearest track.
  EXPECT_EQ(fromRawValue<LiveTrack>("mic"), std::nullopt);
  EXPECT_EQ(fromRawValue<LiveTrack>("Microphone"), std::nullopt);
  EXPECT_EQ(encodeJSON(LiveTrack::system), "\"system\"");
  EXPECT_EQ(decodeJSON<LiveTrack>("\"microphone\""), LiveTrack::microphone);
  // In JSON an unknown name throws, where fromRawValue returns nullopt for the same text.
  EXPECT_THROW(decodeJSON<LiveTrack>("\"mic\""), JSONDecodingError);

  // speakerCount follows the embeddings, not the segments: one segment naming speaker 7 beside
  // three embeddings counts as 3.
  SpeakerSeparation three{{{0, 10, 7}}, {{1}, {2}, {3}}};
  EXPECT_EQ(three.speakerCount(), 3u);
  EXPECT_EQ(SpeakerSeparation{}.speakerCount(), 0u);
  EXPECT_EQ(logTagValue(SeparationTrackShape::importedFullMix), "importedFullMix");

  DetectionEvent joined{DetectionEvent::joined{MeetingSource::zoom}};
  EXPECT_EQ(joined, (DetectionEvent{DetectionEvent::joined{MeetingSource::zoom}}));
  // Events differ when either the kind or the source differs; this line varies the first, the next
  // the second.
  EXPECT_NE(joined, (DetectionEvent{DetectionEvent::left{MeetingSource::zoom}}));
  EXPECT_NE(joined, (DetectionEvent{DetectionEvent::joined{MeetingSource::teams}}));
  EXPECT_EQ(joined.source(), MeetingSource::zoom);
  EXPECT_TRUE(joined.is<DetectionEvent::joined>());
  // Asking for a kind the event does not hold gives a null pointer, not an exception.
  EXPECT_EQ(joined.as<DetectionEvent::left>(), nullptr);
}

}  // namespace
}  // namespace vorn
