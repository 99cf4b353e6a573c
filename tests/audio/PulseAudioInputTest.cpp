/*
 * Checks microphone capture from the audio input up to finished files, against a PulseAudio daemon
 * whose source is a 440 Hz tone. One parameterised contract runs over both that input and the
 * fake, so tests that use the fake can rely on the same behaviour. The recording tests take
 * samples from the recorder's ring or decode them from the written file, then judge them by pitch,
 * level and peak. The last test points the client at a socket that does not exist and expects
 * denial and an error. Waits on real audio have a 20 s limit, while timers inside the code run on
 * a fake clock where a test installs one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <ostream>
#include <thread>
#include <vector>

#include "Audio/MicRecorder.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Audio/SpeechSampleRecorder.hpp"
#include "Engines/CaptureError.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/HostClock.hpp"
#include "support/Environment.hpp"
#include "support/Files.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a person would hear in a recording of the daemon's 440 Hz source.
struct Tone {
  double frequency;
  // Relative to a full scale of 1.0. A sine that peaks at 0.5 has an RMS of 0.354, which is about
  // -9.03 dB.
  double rmsDBFS;
  double peak;
};

// Needs at least two upward crossings, so the samples must cover more than one period of a signal
// that goes below zero; silence has no frequency to measure.
Tone measure(const std::vector<float>& samples, double rate) {
  // Upward zero crossings, placed between samples by interpolation.
  std::vector<double> crossings;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // The fraction is how far the line between the two samples has run when it meets zero: from
      // -0.1 to 0.3 it is -0.1 / -0.4 = 0.25, a quarter of a sample after i - 1.
      crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    }
  }
  double squares = 0, peak = 0;
  for (float s : samples) {
    squares += static_cast<double>(s) * s;
    peak = std::max(peak, static_cast<double>(std::fabs(s)));
  }
  // A run of n crossings encloses n - 1 whole periods. Timing them from the first crossing to the
  // last keeps the broken periods at either end out of the result.
  const double periods = static_cast<double>(crossings.size() - 1);
  return {periods / ((crossings.back() - crossings.front()) / rate),
          20 * std::log10(std::sqrt(squares / static_cast<double>(samples.size()))), peak};
}

std::vector<float> decode(const fs::path& file) {
  auto reader = AudioFileReader::system().open(file);
  std::vector<float> out(static_cast<std::size_t>(reader->length()));
  reader->read(out.data(), reader->length());
  return out;
}

// One contract for the PulseAudio input and the fake: what the recorder relies on.
struct InputCase {
  const char* name;
  bool real;
};

// GoogleTest prints a case by its name, not its bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class AudioInputContract : public ::testing::TestWithParam<InputCase> {
 protected:
  void SetUp() override {
    if (GetParam().real) {
      daemon.emplace();
      // Skipping in SetUp() keeps the test body from running, so a machine where the daemon cannot
      // run reports a skip and not a failure.
      if (!daemon->running()) GTEST_SKIP() << daemon->failure();
    } else {
      fake.format = {48000, 2, true};
      // Each buffer has 8192 floats over two channels, which is 4096 frames. The two together make
      // exactly the 8192 frames the test waits for, and the second alone has a time, so both are
      // needed.
      fake.firstBuffers = {FakeAudioInput::interleavedBuffer(std::vector<float>(8192, 0.5f), 2, std::nullopt),
                           FakeAudioInput::interleavedBuffer(std::vector<float>(8192, 0.5f), 2, 12345)};
      scoped.emplace(fake);
    }
  }

  // Optional, so that a daemon is started for the real case alone; likewise the fake is installed
  // as the current input for the fake case alone.
  std::optional<testing::PulseAudioDaemon> daemon;
  FakeAudioInput fake;
  std::optional<ScopedAudioInput> scoped;
};

TEST_P(AudioInputContract, DeliversBuffersInItsFormatUntilStopped) {
  const AudioInput& input = AudioInput::current();
  EXPECT_EQ(input.authorization(), AudioInputAuthorization::granted);
  auto engine = input.makeEngine();
  const AudioInputFormat format = engine->inputFormat();
  ASSERT_GT(format.sampleRate, 0);
  ASSERT_GT(format.channelCount, 0);

  // Buffers may arrive on a thread of the engine's own, so the counts are shared under this mutex.
  // The flags for calls after the stop are atomic because they are used outside it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::int64_t frames = 0;
  bool timed = false, matching = true;
  std::atomic<int> callsAfterStop{0};
  std::atomic<bool> stopped{false};
  // The callback refers to locals of this test, so the tap must be gone before they are.
  engine->installTap(4096, [&](const AudioInputBuffer& buffer) {
    if (stopped) ++callsAfterStop;
    std::lock_guard lock(mutex);
    matching &= buffer.channels != nullptr && buffer.channelCount == format.channelCount &&
                buffer.interleaved == format.interleaved && buffer.frames > 0;
    frames += buffer.frames;
    timed |= buffer.hostTime.has_value();
    arrived.notify_all();
  });
  engine->start();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 20s, [&] { return timed && frames >= 8192; }));
    EXPECT_TRUE(matching);
  }
  engine->removeTap();
  engine->stop();
  // Set once removeTap() and stop() have both returned, so a buffer still on its way during the
  // shutdown is not counted.
  stopped = true;
  // Gives the fake a chance to call a tap that should be gone. In the PulseAudio case the fake is
  // not installed, and this reaches nobody.
  fake.deliver(FakeAudioInput::interleavedBuffer({0.1f, 0.1f}, 2, 1));
  EXPECT_EQ(callsAfterStop.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, AudioInputContract,
                         ::testing::Values(InputCase{"PulseAudio", true}, InputCase{"Fake", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class MicrophoneOnPulseAudio : public testing::PulseAudioTest {};

TEST_F(MicrophoneOnPulseAudio, RecordsTheToneIntoSegmentsThatCompressLosslessly) {
  testing::TempFolder folder;
  const std::uint64_t before = HostClock::system().now();
  auto recorder = MicRecorder::startLive(false);
  const std::uint64_t after = HostClock::system().now();
  // The anchor has to lie between the two clock readings, so it must already be set when
  // startLive() returns.
  EXPECT_GT(recorder->anchor().value(), before);
  EXPECT_LT(recorder->anchor().value(), after);
  const double rate = recorder->sampleRate();

  // The drain, as the capture engine does it, taking the audio as it arrives.
  SegmentedTrackWriter writer(folder.path(), "mic", rate, 2, 1);
  std::vector<std::int16_t> recorded;
  std::int16_t buffer[16384];
  // The writer and the recorded list get the same samples, which is what allows the exact
  // comparison at the end. The return value is in bytes, and 0 means the ring was empty.
  auto drainOnce = [&] {
    std::size_t bytes = recorder->context().read(buffer, sizeof buffer);
    writer.append(buffer, static_cast<std::int64_t>(bytes / 2));
    recorded.insert(recorded.end(), buffer, buffer + bytes / 2);
    return bytes;
  };
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (writer.totalFrames() < static_cast<std::int64_t>(3 * rate) && std::chrono::steady_clock::now() < guard) {
    if (drainOnce() == 0) std::this_thread::yield();
  }
  // Stopping first means nothing more enters the ring, so the loop below can empty it and come to
  // an end.
  recorder->stop();
  while (drainOnce() > 0) {
  }
  // Seals the last, shorter segment too; without it the tail would be missing from the sealed list
  // and the comparison.
  writer.sealCurrent();
  ASSERT_GE(writer.totalFrames(), static_cast<std::int64_t>(3 * rate));
  EXPECT_EQ(recorder->context().overruns(), 0u);

  std::vector<float> heard(recorded.size());
  // Dividing a 16-bit value by a power of two is exact in a float, so the decoded files can be
  // compared for equality and need no tolerance.
  for (std::size_t i = 0; i < recorded.size(); ++i) heard[i] = recorded[i] / 32768.0f;
  const Tone tone = measure(heard, rate);
  EXPECT_NEAR(tone.frequency, 440, 1);
  EXPECT_NEAR(tone.rmsDBFS, -9.0, 0.5);
  EXPECT_NEAR(tone.peak, 0.5, 0.01);

  // After the worker, every sealed segment is FLAC and decodes to what was recorded.
  SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  // Three seconds or more in segments of two give at least one full segment and a remainder.
  ASSERT_GE(writer.sealedSegments().size(), 2u);
  EXPECT_EQ(writer.sealedSegments()[0].frames, static_cast<std::int64_t>(2 * rate));
  std::vector<float> decoded;
  for (const auto& record : writer.sealedSegments()) {
    EXPECT_EQ(testing::readFile(folder / record.file).substr(28, 4), "flac") << record.file;
    auto samples = decode(folder / record.file);
    decoded.insert(decoded.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(decoded, heard);
}

TEST_F(MicrophoneOnPulseAudio, RecordsAVoiceSampleOfTheTone) {
  testing::TempFolder temp;
  FakeProcessInfo processInfo;
  processInfo.temporary = temp.path();
  ScopedProcessInfo scopedProcess(processInfo);
  FakeClock clock;
  ScopedClock scopedClock(clock);
  const Date start = Date::fromSecondsSince1970(1700000000);
  // The recorder reads this variable through its lambda, so the test moves the recorder's date by
  // assigning to it.
  Date now = start;
  SpeechSampleRecorder recorder(
      15, [] { return std::make_unique<MicSpeechSampleSource>(); }, [&] { return now; });
  recorder.start();
  const fs::path file = *recorder.pendingURL();
  // Half a second of audio in the file (44 header bytes, then 2 bytes a sample).
  const auto guard = std::chrono::steady_clock::now() + 20s;
  while (fs::file_size(file) < 44 + 2 * 22050 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  // Time moves only once real audio is in the file. The date goes first, then the fake clock, then
  // the main executor's queue, so work that the clock releases sees the new date and has run
  // before the stop.
  now = start.addingSeconds(5);
  clock.advance(100ms);
  SerialExecutor::main().drain();
  recorder.stop();
  ASSERT_EQ(recorder.finishedURL.value(), file);
  EXPECT_EQ(recorder.level.value(), 1.0);

  EXPECT_EQ(testing::readFile(file).substr(0, 4), "RIFF");
  auto wav = AudioFileReader::system().open(file);
  EXPECT_EQ(wav->processingFormat().channelCount, 1);
  std::vector<float> samples = decode(file);
  // The same half second the loop above waited for: 22050 samples of two bytes.
  ASSERT_GE(samples.size(), 22050u);
  const Tone tone = measure(samples, wav->processingFormat().sampleRate);
  EXPECT_NEAR(tone.frequency, 440, 1);
  EXPECT_NEAR(tone.peak, 0.5, 0.01);
}

TEST(MicrophoneWithoutServer, IsDeniedAndSilent) {
  testing::TempFolder folder;
  // The folder is new and empty, so no server can be listening at this path.
  testing::ScopedEnvironmentVariable server("PULSE_SERVER", "unix:" + (folder / "none.sock").string());
  EXPECT_EQ(AudioInput::system().authorization(), AudioInputAuthorization::denied);
  EXPECT_FALSE(MicRecorder::requestPermission());
  FakeClock clock;
  ScopedClock scopedClock(clock);
  // Runs as a task because startLive() may wait on the clock, which is fake here: this thread has
  // to stay free to move it on.
  Task<void> task([] { EXPECT_THROW(MicRecorder::startLive(false), CaptureError); });
  while (!task.isFinished()) {
    // Jumps straight to the next waiting deadline, so timeouts pass without real delay. When
    // nothing is waiting yet, it yields to let the task get there.
    if (!clock.advanceToNextDeadline()) std::this_thread::yield();
  }
  task.value();
}

}  // namespace
}  // namespace vorn
