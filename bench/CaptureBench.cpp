// The capture engine's drain pass against the least a recorder must do with the same audio.
//
//   ./bench/vorn-bench-capture
// BM_DrainOnce: one pass every 200 ms of audio on a microphone-and-application session,
// two 48 kHz tracks (the microphone mono, the application stereo, as the fakes deliver
// them), levels published, one live subscriber reading on a thread of its own; the files
// go to the temporary folder. BM_WriteEvery200ms: write(2) of the same bytes, one file per
// track, every 200 ms of audio. Both count only the calling thread's CPU time, and both
// skip the passes that seal a 30-s segment (a full sync of the drive, not the pass's
// work). The counter `cpu_ms_per_audio_s` is the figure to compare (target for the pass:
// under 2 ms per second of audio).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

#include "Audio/RealCaptureEngine.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Fake/FakeSystemAudio.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Services/Prefs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr int kRate = 48000;
constexpr int kFramesPerPass = kRate / 5;  // 200 ms
constexpr int kPassesPerSegment = 150;     // 30 s
constexpr int kPasses = 1500;              // 5 minutes of audio

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

fs::path freshFolder(const char* name) {
  fs::path folder = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

std::vector<float> tone(double frequency, int channels) {
  std::vector<float> samples;
  for (int i = 0; i < kFramesPerPass; ++i) {
    const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * frequency * i / kRate));
    for (int c = 0; c < channels; ++c) samples.push_back(v);
  }
  return samples;
}

void report(benchmark::State& state, double cpu, int passes) {
  state.counters["cpu_ms_per_audio_s"] = cpu * 1000 / (passes * 0.2);
  state.counters["passes"] = passes;
}

void BM_DrainOnce(benchmark::State& state) {
  const fs::path root = freshFolder("vorn-bench-capture");
  FakeStandardFolders folders;
  folders.data = root;
  ScopedStandardFolders scopedFolders(folders);
  ScopedPrefsDefaults scopedDefaults(std::make_shared<FakeUserDefaults>());
  FakeClock clock;  // the engine's own drain task never wakes: the benchmark makes the passes
  ScopedClock scopedClock(clock);
  FakeAudioInput input;
  input.format = {kRate, 1, false};
  input.firstBuffers = {FakeAudioInput::planar({{}}, 1000)};
  ScopedAudioInput scopedInput(input);
  FakeSystemAudio system;
  system.setProcesses({{.objectID = 1, .pid = 10, .bundleID = "com.example.app", .isRunningOutput = true}});
  system.setFormat({kRate, 2});
  ScopedSystemAudio scopedSystem(system);

  double cpu = 0;
  int counted = 0;
  {
    RealCaptureEngine engine;
    Task<void> subscriber([stream = std::make_shared<AsyncStream<LiveAudioChunk>>(engine.liveAudio())] {
      while (stream->next()) {
      }
    });
    auto levels = std::make_shared<AsyncStream<CaptureLevels>>(engine.levels());
    Task<void> meter([levels] {
      while (levels->next()) {
      }
    });
    engine.start(CaptureSourceKind::microphoneAndApp{"com.example.app", "Example"});
    const FakeAudioInput::Buffer mic = FakeAudioInput::planar({tone(440, 1)}, 2000);
    const std::vector<float> sys = tone(1000, 2);
    int pass = 0;
    for (auto _ : state) {
      input.deliver(mic);
      system.deliver(sys, 3000);
      const double before = threadSeconds();
      engine.drainOnce();
      const double spent = threadSeconds() - before;
      if (++pass % kPassesPerSegment != 0) {
        cpu += spent;
        ++counted;
      }
    }
    engine.stop();
  }
  SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  report(state, cpu, counted);
  fs::remove_all(root);
}
BENCHMARK(BM_DrainOnce)->Iterations(kPasses)->Unit(benchmark::kMicrosecond);

void BM_WriteEvery200ms(benchmark::State& state) {
  const fs::path root = freshFolder("vorn-bench-write");
  const int mic = ::open((root / "mic.raw").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int sys = ::open((root / "sys.raw").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::vector<std::int16_t> samples(kFramesPerPass, 1234);
  const auto bytes = samples.size() * sizeof samples[0];
  double cpu = 0;
  int counted = 0, pass = 0;
  for (auto _ : state) {
    const double before = threadSeconds();
    benchmark::DoNotOptimize(::write(mic, samples.data(), bytes));
    benchmark::DoNotOptimize(::write(sys, samples.data(), bytes));
    const double spent = threadSeconds() - before;
    if (++pass % kPassesPerSegment != 0) {
      cpu += spent;
      ++counted;
    }
  }
  ::close(mic);
  ::close(sys);
  report(state, cpu, counted);
  fs::remove_all(root);
}
BENCHMARK(BM_WriteEvery200ms)->Iterations(kPasses)->Unit(benchmark::kMicrosecond);

}  // namespace
