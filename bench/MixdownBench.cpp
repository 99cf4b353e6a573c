// The loudness meter against libebur128, and the listening-file mixdown against the
// ffmpeg tool doing the same job.
//
//   ./bench/vorn-bench-mixdown
// Loudness: BM_LoudnessAccumulatorHour / BM_Ebur128Hour: one hour of 48-kHz mono,
// speech-like, fed in 10-s chunks to our accumulator and to libebur128 in integrated mode
// (package libebur128-dev); target ≤ 1.2×.
// Mixdown: BM_MixdownHour / BM_FfmpegMixdownHour: a one-hour meeting of two tracks of
// 120 FLAC segments each (as the recorder leaves them), mixed into stereo AAC at
// 128 kbit/s: ours (loudness pass and mix pass, so each track is decoded twice) against
// `ffmpeg` (package ffmpeg, installed by hand for the benchmark) decoding both segment
// lists once, panning them the same way and encoding with the same native encoder;
// target ≤ 1.5×, compared in CPU seconds (counter cpu_s). The fixture (about 3 minutes to make) is kept in
// $TMPDIR/vorn-bench-mixdown between runs.

#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Audio/CAFWriter.hpp"
#include "Audio/LosslessCompressor.hpp"
#include "Audio/LoudnessMeter.hpp"
#include "Audio/PlaybackMixdown.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kRate = 48000;

// Speech-like: bursts of harmonics at varying pitch and level, with pauses.
std::vector<float> speech(double seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> out;
  const auto total = static_cast<std::size_t>(seconds * kRate);
  out.reserve(total);
  while (out.size() < total) {
    const double burst = 0.2 + 0.6 * unit(random), level = 0.05 + 0.3 * unit(random), pitch = 100 + 200 * unit(random);
    for (std::size_t i = 0; i < static_cast<std::size_t>(burst * kRate) && out.size() < total; ++i) {
      const double t = static_cast<double>(i) / kRate;
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
      out.push_back(static_cast<float>(level * std::sin(std::numbers::pi * t / burst) * v * 0.5 +
                                        0.01 * (unit(random) - 0.5)));
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>((0.1 + 0.5 * unit(random)) * kRate) && out.size() < total; ++i) {
      out.push_back(static_cast<float>(0.003 * (unit(random) - 0.5)));
    }
  }
  return out;
}

// CPU seconds (user and system) of this thread, or of the children waited for.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const std::vector<float>& tenSeconds() {
  static const std::vector<float> samples = speech(10, 1);
  return samples;
}

void BM_LoudnessAccumulatorHour(benchmark::State& state) {
  for (auto _ : state) {
    vorn::LoudnessAccumulator accumulator(kRate);
    for (int i = 0; i < 360; ++i) accumulator.append(tenSeconds());
    benchmark::DoNotOptimize(accumulator.integrated());
  }
  state.SetItemsProcessed(state.iterations() * 360 * static_cast<std::int64_t>(tenSeconds().size()));
}
BENCHMARK(BM_LoudnessAccumulatorHour)->Unit(benchmark::kMillisecond);

void BM_Ebur128Hour(benchmark::State& state) {
  for (auto _ : state) {
    ebur128_state* meter = ebur128_init(1, static_cast<unsigned>(kRate), EBUR128_MODE_I);
    for (int i = 0; i < 360; ++i) ebur128_add_frames_float(meter, tenSeconds().data(), tenSeconds().size());
    double lufs = 0;
    ebur128_loudness_global(meter, &lufs);
    benchmark::DoNotOptimize(lufs);
    ebur128_destroy(&meter);
  }
  state.SetItemsProcessed(state.iterations() * 360 * static_cast<std::int64_t>(tenSeconds().size()));
}
BENCHMARK(BM_Ebur128Hour)->Unit(benchmark::kMillisecond);

// A one-hour meeting: 120 sealed, compressed 30-s segments a track.
fs::path meetingFolder() {
  static const fs::path folder = [] {
    const fs::path root = fs::temp_directory_path() / "vorn-bench-mixdown";
    const fs::path audio = root / "meeting" / "audio";
    if (fs::exists(audio / "track-sys-0119.caf")) return root / "meeting";
    fs::remove_all(root);
    fs::create_directories(audio);
    for (const char* track : {"mic", "sys"}) {
      for (int n = 0; n < 120; ++n) {
        const std::vector<float> samples = speech(30, static_cast<unsigned>(n * 2 + (track[0] == 's')));
        std::vector<std::int16_t> pcm(samples.size());
        for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(samples[i] * 32767));
        char name[32];
        std::snprintf(name, sizeof name, "track-%s-%04d.caf", track, n);
        vorn::CAFWriter writer(audio / name, kRate);
        writer.append(pcm.data(), static_cast<std::int64_t>(pcm.size()));
        writer.finalize();
        vorn::LosslessCompressor::compressInPlace(audio / name);
      }
    }
    return root / "meeting";
  }();
  return folder;
}

void BM_MixdownHour(benchmark::State& state) {
  const fs::path folder = meetingFolder();
  const double before = cpuSeconds(RUSAGE_THREAD);
  for (auto _ : state) {
    fs::remove(folder / "playback.m4a");
    benchmark::DoNotOptimize(vorn::PlaybackMixdown::ensurePlaybackFile(folder / "audio"));
  }
  state.counters["cpu_s"] = cpuSeconds(RUSAGE_THREAD) - before;
  state.counters["bytes"] = static_cast<double>(fs::file_size(folder / "playback.m4a"));
}
BENCHMARK(BM_MixdownHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FfmpegMixdownHour(benchmark::State& state) {
  const fs::path folder = meetingFolder();
  for (const char* track : {"mic", "sys"}) {
    std::ofstream list(folder / (std::string(track) + ".txt"));
    for (int n = 0; n < 120; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "track-%s-%04d.caf", track, n);
      list << "file '" << (folder / "audio" / name).string() << "'\n";
    }
  }
  const fs::path out = folder / "ffmpeg.m4a";
  const std::string command =
      "ffmpeg -v error -y -f concat -safe 0 -i '" + (folder / "mic.txt").string() + "' -f concat -safe 0 -i '" +
      (folder / "sys.txt").string() +
      "' -filter_complex '[0:a][1:a]amerge=inputs=2,pan=stereo|c0=0.85*c0+0.35*c1|c1=0.35*c0+0.85*c1' "
      "-c:a aac -b:a 128k -ar 48000 '" + out.string() + "'";
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed or is not installed (package ffmpeg)");
      return;
    }
  }
  // Its work is done in a child: the CPU seconds it used are the figure to compare.
  state.counters["cpu_s"] = cpuSeconds(RUSAGE_CHILDREN) - before;
  state.counters["bytes"] = static_cast<double>(fs::file_size(out));
}
BENCHMARK(BM_FfmpegMixdownHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
