// Cutting clips out of long recordings: an 8-s clip at 1:50:00 of a 2-hour 48-kHz stereo
// WAV and M4A against the ffmpeg tool doing the same cut into 16-bit PCM
// (`ffmpeg -ss 6600 -t 8 -i … -c:a pcm_s16le`, package ffmpeg, which also makes the M4A),
// and the joining of 300 spans spread over the recording.
//
//   ./bench/vorn-bench-clipper
// Compare BM_Clip8sAt1h50/<format> with BM_FfmpegTool8sAt1h50/<format>: target within
// 1.5× the tool. The recordings (about 1.4 GB) are made once in the temporary folder and
// removed at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Audio/AudioClipper.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kRate = 48000;
constexpr std::int64_t kSeconds = 2 * 3600;
constexpr std::int64_t kClipStartMs = 6600000;  // 1:50:00

struct Recordings {
  fs::path folder = fs::temp_directory_path() / ("vorn-bench-clipper-" + std::to_string(::getpid()));
  fs::path wav = folder / "two-hours.wav";
  fs::path m4a = folder / "two-hours.m4a";
  bool haveM4A = false;

  Recordings() {
    fs::create_directories(folder);
    writeWav();
    const std::string encode = "ffmpeg -v error -y -i '" + wav.string() + "' -c:a aac -b:a 128k '" + m4a.string() + "'";
    haveM4A = std::system(encode.c_str()) == 0;
  }
  ~Recordings() { fs::remove_all(folder); }

  // Two tones a minor third apart, one per channel, rising slowly in level.
  void writeWav() const {
    const std::uint64_t frames = static_cast<std::uint64_t>(kRate * kSeconds);
    const auto dataBytes = static_cast<std::uint32_t>(frames * 4);
    std::string header = "RIFF";
    auto put = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(36 + dataBytes, 4);
    header += "WAVEfmt ";
    put(16, 4), put(1, 2), put(2, 2), put(kRate, 4), put(kRate * 4, 4), put(4, 2), put(16, 2);
    header += "data";
    put(dataBytes, 4);
    std::ofstream out(wav, std::ios::binary);
    out << header;
    std::vector<std::int16_t> block(static_cast<std::size_t>(kRate * 2));
    for (std::uint64_t done = 0; done < frames; done += static_cast<std::uint64_t>(kRate)) {
      for (std::int64_t i = 0; i < kRate; ++i) {
        const double t = static_cast<double>(done + static_cast<std::uint64_t>(i)) / kRate;
        const double level = 4000 + 20000 * t / kSeconds;
        block[static_cast<std::size_t>(2 * i)] = static_cast<std::int16_t>(level * std::sin(2 * M_PI * 440 * t));
        block[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::int16_t>(level * std::sin(2 * M_PI * 523.25 * t));
      }
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
  }

  const fs::path& source(std::int64_t format) const { return format == 0 ? wav : m4a; }
};

Recordings& recordings() {
  static Recordings instance;
  return instance;
}

bool usable(benchmark::State& state) {
  if (state.range(0) == 1 && !recordings().haveM4A) {
    state.SkipWithError("no M4A: the ffmpeg tool is not installed (package ffmpeg)");
    return false;
  }
  state.SetLabel(state.range(0) == 0 ? "wav" : "m4a");
  return true;
}

void BM_Clip8sAt1h50(benchmark::State& state) {
  if (!usable(state)) return;
  const fs::path out = recordings().folder / "clip.wav";
  for (auto _ : state) {
    if (!vorn::AudioClipper::clip(recordings().source(state.range(0)), kClipStartMs, kClipStartMs + 8000, out))
      state.SkipWithError("nothing cut");
  }
}
BENCHMARK(BM_Clip8sAt1h50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegTool8sAt1h50(benchmark::State& state) {
  if (!usable(state)) return;
  const fs::path out = recordings().folder / "tool.wav";
  const std::string command = "ffmpeg -v error -y -ss 6600 -t 8 -i '" + recordings().source(state.range(0)).string() +
                              "' -c:a pcm_s16le '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("the ffmpeg tool failed (package ffmpeg)");
  }
}
BENCHMARK(BM_FfmpegTool8sAt1h50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 300 spans of 1.5 s, one every 24 s, given in reverse order.
void BM_ClipSegments300Spans(benchmark::State& state) {
  if (!usable(state)) return;
  std::vector<vorn::AudioSpan> spans;
  for (std::int64_t i = 299; i >= 0; --i) spans.push_back({i * 24000, i * 24000 + 1500});
  const fs::path out = recordings().folder / "joined.wav";
  for (auto _ : state) vorn::AudioClipper::clipSegments(recordings().source(state.range(0)), spans, out);
}
BENCHMARK(BM_ClipSegments300Spans)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
