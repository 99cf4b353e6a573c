/*
 * Checks microphone recording against a fake input and a fake clock, so no device is opened and no
 * real time is waited out. Tests set up the input, start a recorder, push buffers through the
 * input and read the samples back from the recorder's ring. The live start sleeps while it waits
 * for audio, so it runs on a task while the test thread moves the clock on. The fakes are in force
 * for the length of each test and must be installed before a recorder is made.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Audio/CaptureRingContext.hpp"
#include "Audio/MicRecorder.hpp"
#include "Engines/CaptureError.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Reads until the ring is empty, so a second call in one test sees only what was delivered since
// the first. read() counts in bytes, hence n / 2 samples.
std::vector<std::int16_t> drain(CaptureRingContext& context) {
  std::vector<std::int16_t> out;
  std::int16_t buffer[4096];
  for (;;) {
    std::size_t n = context.read(buffer, sizeof buffer);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n / 2);
  }
}

// A FakeAudioInput in force, a FakeClock to wait on.
class MicRecorderTest : public ::testing::Test {
 protected:
  // Each fake is declared before the scope that installs it, so the scope is undone first and
  // nothing in force points to a destroyed fake.
  FakeAudioInput input;
  ScopedAudioInput scopedInput{input};
  FakeClock clock;
  ScopedClock scopedClock{clock};

  // Runs startLive on a task and moves time on whenever it sleeps, until it ends.
  std::unique_ptr<MicRecorder> startLive(bool echoCancellation) {
    Task<std::unique_ptr<MicRecorder>> task([echoCancellation] { return MicRecorder::startLive(echoCancellation); });
    while (!task.isFinished()) {
      // Time moves only once the task is asleep on the clock. Until then this thread yields, as
      // the task may still be on its way to its next wait.
      if (clock.sleeperCount() > 0) {
        clock.advanceToNextDeadline();
      } else {
        std::this_thread::yield();
      }
    }
    // An error thrown by startLive on the task comes out here, which the tests of failed starts
    // rely on.
    return task.value();
  }
};

TEST_F(MicRecorderTest, TheAnchorIsTheFirstTimedBuffer) {
  input.firstBuffers = {FakeAudioInput::planar({{0.1f, 0.1f}}, std::nullopt),
                        FakeAudioInput::planar({{0.1f}}, 0)};
  MicRecorder recorder;
  recorder.start(false);
  EXPECT_EQ(recorder.anchor().value(), 0u);  // untimed and zero-timed buffers do not count
  // The first buffer with a real time sets the anchor and the one after it leaves it alone. The
  // frames already kept are counted back: 3 / 48000 s is 62,500 ns.
  input.deliver(FakeAudioInput::planar({{0.2f}}, 5'000'000'000));
  input.deliver(FakeAudioInput::planar({{0.3f}}, 9'000'000'000));
  // The anchor is the track's first sample: three untimed frames at 48 kHz before it.
  EXPECT_EQ(recorder.anchor().value(), 5'000'000'000u - 62'500u);
  EXPECT_EQ(drain(recorder.context()).size(), 5u);  // the audio of untimed buffers is kept
  recorder.stop();
  EXPECT_FALSE(input.deliver(FakeAudioInput::planar({{0.3f}}, 9000)));
}

TEST_F(MicRecorderTest, TakesTheInputsRateAndRefusesAFormatWithoutAudio) {
  input.format = {44100, 1, false};
  MicRecorder recorder;
  EXPECT_EQ(recorder.sampleRate(), 48000);
  recorder.start(false);
  EXPECT_EQ(recorder.sampleRate(), 44100);

  // NAN is neither above nor below zero, so a check written as "rate <= 0" would miss it.
  for (AudioInputFormat bad : {AudioInputFormat{0, 1, false}, AudioInputFormat{48000, 0, false},
                               AudioInputFormat{-1, 2, true}, AudioInputFormat{NAN, 1, true}}) {
    input.format = bad;
    MicRecorder silent;
    EXPECT_THROW(silent.start(false), CaptureError) << bad.sampleRate << " " << bad.channelCount;
  }
  EXPECT_EQ(input.starts(), 1);  // nothing was started for a bad format
}

TEST_F(MicRecorderTest, EchoCancellationRecordsTheFirstChannelOfAMultichannelInput) {
  input.format = {48000, 2, false};
  MicRecorder recorder;
  recorder.start(true);
  EXPECT_TRUE(input.lastStartHadVoiceProcessing());
  // The second channel is at full scale, so any share of it in the result would show. 0.5 × 32768
  // is 16384 and 0.25 × 32768 is 8192.
  input.deliver(FakeAudioInput::planar({{0.5f, 0.25f}, {1.0f, 1.0f}}, 1));
  EXPECT_EQ(drain(recorder.context()), (std::vector<std::int16_t>{16384, 8192}));
  // Interleaved likewise: stride 2, left only.
  input.deliver(FakeAudioInput::interleavedBuffer({0.5f, 1.0f, 0.25f, 1.0f}, 2, 2));
  EXPECT_EQ(drain(recorder.context()), (std::vector<std::int16_t>{16384, 8192}));

  // Without echo cancellation the channels are averaged: (0.5 + 0) / 2 = 0.25, or 8192. Taking the
  // first channel alone would give 16384.
  MicRecorder both;
  both.start(false);
  input.deliver(FakeAudioInput::planar({{0.5f}, {0.0f}}, 1));
  EXPECT_EQ(drain(both.context()), (std::vector<std::int16_t>{8192}));
}

TEST_F(MicRecorderTest, StartLiveReturnsTheRecorderThatDeliveredAudio) {
  input.firstBuffers = {FakeAudioInput::planar({{0.1f}}, 77)};
  auto recorder = startLive(false);
  EXPECT_EQ(recorder->anchor().value(), 77u);
  EXPECT_EQ(input.enginesMade(), 1);
}

TEST_F(MicRecorderTest, StartLiveTriesASecondRecorderAfterAFailedStart) {
  // The first engine fails to start, so the buffer with time 77 can only come from the second.
  input.failStartAt = 1;
  input.firstBuffers = {FakeAudioInput::planar({{0.1f}}, 77)};
  auto recorder = startLive(false);
  EXPECT_EQ(input.enginesMade(), 2);
  EXPECT_EQ(input.starts(), 2);
  EXPECT_EQ(recorder->anchor().value(), 77u);
  EXPECT_TRUE(input.running());
}

TEST_F(MicRecorderTest, AMicrophoneSilentTwiceFailsAsSilent) {
  // The message is compared word for word and depends on the language in force.
  FakeLocale english("en_US");
  ScopedLocale scopedLocale(english);
  // The fake clock advances only when startLive's helper moves it, so the time taken is exact: 2 ×
  // 1500 ms + 250 ms = 3.25 s.
  const ClockInstant begin = clock.now();
  try {
    startLive(false);
    FAIL() << "startLive returned";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::microphoneSilent());
    EXPECT_STREQ(error.what(),
                 "The microphone delivered no audio — the input device may be busy or switching. Please try again.");
  }
  EXPECT_EQ(input.enginesMade(), 2);
  EXPECT_FALSE(input.running());
  // Two waits of 30 × 50 ms and the pause between them.
  EXPECT_EQ(clock.now() - begin, 2 * 30 * 50ms + 250ms);
}

TEST_F(MicRecorderTest, TheSecondStartsErrorIsPassedOn) {
  // The first recorder starts but gets no buffer, so its wait runs out. The second start then
  // throws, and that error must arrive as it is, not as microphoneSilent.
  input.failStartAt = 2;
  EXPECT_THROW(startLive(false), AudioInputError);
  EXPECT_EQ(input.starts(), 2);
}

TEST_F(MicRecorderTest, PermissionFollowsTheInputsAuthorization) {
  // Only the undetermined state may lead to a request. The count of 0 below covers both the
  // granted and the denied state.
  input.state = AudioInputAuthorization::granted;
  EXPECT_TRUE(MicRecorder::requestPermission());
  input.state = AudioInputAuthorization::denied;
  EXPECT_FALSE(MicRecorder::requestPermission());
  EXPECT_EQ(input.requests(), 0);  // a refusal is not asked again
  input.state = AudioInputAuthorization::notDetermined;
  input.grantsOnRequest = false;
  EXPECT_FALSE(MicRecorder::requestPermission());
  EXPECT_EQ(input.requests(), 1);
}

TEST(CaptureError, ComparesByCaseAndDescribesItself) {
  FakeLocale english("en_US");
  ScopedLocale scopedLocale(english);
  EXPECT_EQ(CaptureError::microphonePermissionDenied(), CaptureError::microphonePermissionDenied());
  EXPECT_FALSE(CaptureError::microphonePermissionDenied() == CaptureError::microphoneSilent());
  EXPECT_NE(std::hash<CaptureError>()(CaptureError::microphonePermissionDenied()),
            std::hash<CaptureError>()(CaptureError::microphoneSilent()));
  EXPECT_STREQ(CaptureError::microphonePermissionDenied().what(), "Microphone access not granted");
  EXPECT_EQ(logTagValue(CaptureError::microphoneSilent()), "microphoneSilent");
}

}  // namespace
}  // namespace vorn
