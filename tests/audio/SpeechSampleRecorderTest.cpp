/*
 * Drives the recorder of speech samples through start, stop, cancel and reset with a fake
 * microphone and fake clocks. Sound enters only when a test delivers a buffer, and time passes
 * only through pass(), so recorded length and elapsed time are independent of each other. The
 * tests then look at the recorder's observable values and at the files in a temporary cache
 * folder. A recorder has to be started before buffers are delivered, and a level or elapsed time
 * shows only after a tick.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Audio/SpeechSampleRecorder.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 440 Hz tone. The lengths used here, 4,800 frames at 48,000 Hz and 1,600 at 16,000 Hz, are both
// 0.1 s and thus 44 whole periods, so the rms is the amplitude divided by the square root of 2.
std::vector<float> sine(double amplitude, int frames, double rate = 48000) {
  std::vector<float> out;
  for (int i = 0; i < frames; ++i) out.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * i / rate)));
  return out;
}

// The recorder on the main executor, the microphone a FakeAudioInput, the clocks fakes:
// the tick timer runs when the test moves the continuous clock and drains.
class SpeechSampleRecorderTest : public ::testing::Test {
 protected:
  SpeechSampleRecorderTest() { folders.cache = temp.path(); }

  // The recorder's wall clock is a callback that reads wallNow anew each time, which is how pass()
  // moves it. The callback refers to the fixture, so the recorder must not outlive it.
  std::unique_ptr<SpeechSampleRecorder> make(double target = SpeechSampleRecorder::defaultTargetSeconds) {
    return std::make_unique<SpeechSampleRecorder>(
        target, [] { return std::make_unique<MicSpeechSampleSource>(); }, [this] { return wallNow; });
  }

  // Moves both clocks on by `seconds` in 0.1 s steps, ticking as the timer does.
  void pass(double seconds) {
    // Rounded, not truncated, because a product such as 14.9 × 10 need not come out as a whole
    // number in floating point.
    for (int step = 0; step < static_cast<int>(std::lround(seconds * 10)); ++step) {
      ++steps;
      // Computed from the total number of steps, so rounding errors of 0.1 do not add up over many
      // calls. It has to be set before the clock advances, as the tick that runs in drain() reads
      // it.
      wallNow = wallStart.addingSeconds(steps / 10.0);
      clock.advance(100ms);
      SerialExecutor::main().drain();
    }
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // The folder is missing until a recorder has made it, and directory_iterator would throw on a
    // missing folder.
    if (!fs::exists(temp / "vorn")) return out;
    for (const auto& entry : fs::directory_iterator(temp / "vorn")) out.push_back(entry.path());
    return out;
  }

  // Order matters: each scoped object is declared after the fake it puts in force, so it is
  // destroyed first and the fake outlives its use.
  testing::TempFolder temp;
  FakeStandardFolders folders;
  ScopedStandardFolders scopedFolders{folders};
  FakeAudioInput input;
  ScopedAudioInput scopedInput{input};
  FakeClock clock;
  ScopedClock scopedClock{clock};
  const Date wallStart = Date::fromSecondsSince1970(1700000000);
  Date wallNow = wallStart;
  int steps = 0;
};

TEST_F(SpeechSampleRecorderTest, RecordsUntilTheTargetAndPublishesTheFile) {
  input.format = {16000, 2, false};
  auto recorder = make();
  recorder->start();
  EXPECT_TRUE(recorder->isRecording.value());
  ASSERT_TRUE(recorder->pendingURL());
  // In the program's own cache folder, not the shared temporary one.
  EXPECT_EQ(recorder->pendingURL()->parent_path(), temp / "vorn");
  const std::string name = recorder->pendingURL()->filename().string();
  EXPECT_EQ(name.rfind("vorn-enroll-", 0), 0u);
  // 36 characters is the length of a UUID in text form, and 4 that of the extension.
  EXPECT_EQ(name.size(), std::string("vorn-enroll-").size() + 36 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".wav");

  // A one-sided stereo input: mono is the mean, so the right side is heard at half level.
  input.deliver(FakeAudioInput::planar({std::vector<float>(1600, 0.0f), sine(0.5, 1600, 16000)}, 1));
  pass(14.9);
  EXPECT_TRUE(recorder->isRecording.value());
  EXPECT_NEAR(recorder->elapsed.value(), 14.9, 1e-6);
  // Two steps, to 15.1 s, so the target is surely crossed even if 15.0 s is computed a hair too
  // low. The elapsed time must still read exactly 15.0.
  pass(0.2);
  EXPECT_FALSE(recorder->isRecording.value());
  EXPECT_EQ(recorder->elapsed.value(), 15.0);  // never past the target
  ASSERT_TRUE(recorder->finishedURL.value());
  EXPECT_EQ(recorder->finishedURL.value()->filename().string(), name);
  EXPECT_FALSE(input.running());

  auto wav = AudioFileReader::system().open(*recorder->finishedURL.value());
  EXPECT_EQ(wav->processingFormat(), (AudioProcessingFormat{16000, 1}));
  // The file holds only the 1,600 frames that were delivered, although 15 s passed: the target is
  // measured by the clock, not by samples.
  ASSERT_EQ(wav->length(), 1600);
  std::vector<float> samples(1600);
  wav->read(samples.data(), 1600);
  auto expected = sine(0.25, 1600, 16000);
  // The mean of 0 and 0.5 is 0.25. The tolerance is one step of 16-bit audio.
  for (int i = 0; i < 1600; ++i) ASSERT_NEAR(samples[i], expected[i], 1.0 / 32767) << i;
  // Later buffers reach no file.
  EXPECT_FALSE(input.deliver(FakeAudioInput::planar({{0.5f}, {0.5f}}, 1)));
}

TEST_F(SpeechSampleRecorderTest, StopsOnlyAfterTheMinimumLength) {
  auto recorder = make();
  recorder->start();
  pass(4.9);
  // At 4.9 s the request is ignored, not remembered: recording goes on past 5 s until stop() is
  // called again.
  recorder->stop();
  EXPECT_TRUE(recorder->isRecording.value());
  EXPECT_FALSE(recorder->finishedURL.value());
  pass(0.1);
  recorder->stop();
  EXPECT_FALSE(recorder->isRecording.value());
  EXPECT_TRUE(recorder->finishedURL.value());
  EXPECT_NEAR(recorder->elapsed.value(), 5.0, 1e-6);
  recorder->stop();  // not recording: nothing
  EXPECT_TRUE(recorder->finishedURL.value());
}

TEST_F(SpeechSampleRecorderTest, CancelAndRestartDeleteEveryFileOfTheRecorder) {
  auto recorder = make();
  recorder->start();
  const fs::path first = *recorder->pendingURL();
  recorder->start();  // the first, unfinished file goes
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(files().size(), 1u);
  pass(15);
  ASSERT_TRUE(recorder->finishedURL.value());
  // Cancelling after the end also deletes the finished file, so a caller who wants to keep it must
  // use it before that.
  recorder->cancel();
  EXPECT_FALSE(recorder->finishedURL.value());
  EXPECT_TRUE(files().empty());

  recorder->start();
  pass(1);
  // Called in the middle of a recording, reset() ends it, deletes its file and puts elapsed time
  // and level back to 0.
  recorder->reset();
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(recorder->elapsed.value(), 0);
  EXPECT_EQ(recorder->level.value(), 0);
  EXPECT_FALSE(recorder->isRecording.value());
}

TEST_F(SpeechSampleRecorderTest, MeasuresTheLevel) {
  struct Row {
    const char* name;
    std::vector<float> samples;
    double level;
    double tolerance;
  };
  const std::vector<Row> rows = {
      {"silence", std::vector<float>(4800, 0.0f), 0.0, 0},
      {"full-scale sine", sine(1.0, 4800), 1.0, 0},
      {"rms 0.05", std::vector<float>(4800, 0.05f), 0.4, 1e-4},  // summed in single precision
  };
  for (const Row& row : rows) {
    // A new recorder for each row, so no level is carried over from the row before.
    auto recorder = make();
    recorder->start();
    input.deliver(FakeAudioInput::planar({row.samples}, 1));
    // One tick is needed before the level can be read. A constant 0.05 has an rms of 0.05 and is
    // expected as 0.4, while the full-scale sine, with an rms of about 0.707, must give exactly
    // 1.0.
    pass(0.1);
    EXPECT_NEAR(recorder->level.value(), row.level, row.tolerance) << row.name;
    recorder->cancel();
  }
}

TEST_F(SpeechSampleRecorderTest, AFailedStartLeavesNothing) {
  auto recorder = make();
  input.format = {0, 1, false};
  // A sample rate of 0 is refused with the recorder's capture error; the second case has a good
  // format, and the input itself fails to start.
  EXPECT_THROW(recorder->start(), CaptureError);
  input.format = {48000, 1, false};
  input.failStartAt = 1;
  EXPECT_THROW(recorder->start(), AudioInputError);
  EXPECT_FALSE(recorder->isRecording.value());
  EXPECT_FALSE(recorder->pendingURL());
  EXPECT_TRUE(files().empty());
  // No cache folder can be made under a file.
  folders.cache = temp.write("file", "") / "cache";
  // The same recorder is used for all three failures, so each one also shows that the failure
  // before it left the recorder able to try again.
  EXPECT_THROW(recorder->start(), fs::filesystem_error);
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace vorn
