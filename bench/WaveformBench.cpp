// The waveform of a two-hour listening file against the ffmpeg tool decoding the same file
// to 8 kHz mono, and an opening answered from the sidecar.
//
//   ./bench/vorn-bench-waveform
// BM_WaveformTwoHours / BM_FfmpegEightKilohertzMono: a two-hour stereo AAC "playback.m4a"
// at 48 kHz and 128 kbit/s (speech-like tone bursts), decoded to mono at 8 kHz: ours
// (computePeaks, which also finds the 240 bucket peaks) against `ffmpeg -ac 1 -ar 8000`
// writing raw floats to /dev/null (package ffmpeg, installed by hand for the benchmark);
// target ≤ 1.2×, compared in CPU seconds (counter cpu_s). BM_SidecarHit: extractPeaks
// when the sidecar still describes the file; target under 100 µs. The fixture (made with
// the ffmpeg tool, about a minute) is kept in $TMPDIR/vorn-bench-waveform between runs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Audio/Waveform.hpp"
#include "Stores/PlaybackStore.hpp"

namespace {

namespace fs = std::filesystem;

double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The two-hour listening file; empty when it cannot be made.
fs::path listeningFile() {
  const fs::path folder = fs::temp_directory_path() / "vorn-bench-waveform";
  const fs::path file = folder / "playback.m4a";
  if (fs::exists(file)) return file;
  fs::create_directories(folder);
  const fs::path partial = folder / "partial.m4a";
  // Voiced bursts of a wandering pitch with pauses between them, a little apart per side.
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i \"aevalsrc=exprs="
      "'0.3*sin(2*PI*(140+60*sin(0.7*t))*t)*max(0\\,sin(PI*t/0.9))|"
      "0.25*sin(2*PI*(210+40*sin(0.5*t))*t)*max(0\\,sin(PI*t/1.3))':"
      "s=48000:d=7200\" -c:a aac -b:a 128k '" +
      partial.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  fs::rename(partial, file);
  return file;
}

void BM_WaveformTwoHours(benchmark::State& state) {
  const fs::path file = listeningFile();
  if (file.empty()) {
    state.SkipWithError("ffmpeg failed or is not installed (package ffmpeg)");
    return;
  }
  const double before = cpuSeconds(RUSAGE_THREAD);
  std::size_t peaks = 0;
  for (auto _ : state) peaks = vorn::PlaybackStore::computePeaks(file).size();
  state.counters["cpu_s"] = cpuSeconds(RUSAGE_THREAD) - before;
  state.counters["peaks"] = static_cast<double>(peaks);
}
BENCHMARK(BM_WaveformTwoHours)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FfmpegEightKilohertzMono(benchmark::State& state) {
  const fs::path file = listeningFile();
  if (file.empty()) {
    state.SkipWithError("ffmpeg failed or is not installed (package ffmpeg)");
    return;
  }
  const std::string command = "ffmpeg -v error -threads 1 -i '" + file.string() + "' -ac 1 -ar 8000 -f f32le -y /dev/null";
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  // Its work is done in a child: the CPU seconds it used are the figure to compare.
  state.counters["cpu_s"] = cpuSeconds(RUSAGE_CHILDREN) - before;
}
BENCHMARK(BM_FfmpegEightKilohertzMono)->Unit(benchmark::kSecond)->Iterations(1);

void BM_SidecarHit(benchmark::State& state) {
  const fs::path file = listeningFile();
  if (file.empty()) {
    state.SkipWithError("ffmpeg failed or is not installed (package ffmpeg)");
    return;
  }
  if (!vorn::WaveformSidecar::read(file)) vorn::PlaybackStore::extractPeaks(file);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::PlaybackStore::extractPeaks(file));
}
BENCHMARK(BM_SidecarHit)->Unit(benchmark::kMicrosecond);

}  // namespace
