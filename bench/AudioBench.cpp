// The capture ring against plain memory copies, and lossless segment compression against
// the reference FLAC encoder on the same PCM.
//
//   ./bench/vorn-bench-audio
// Ring: BM_RingWriteRead8KiB / BM_Memcpy8KiBInAndOut (one thread) and BM_RingTwoThreads8KiB /
// BM_MemcpyTwoThreads8KiB (a producer thread and the benchmark's consumer); target ≤ 2.5×
// the copies.
// Compression: BM_CompressInPlace30s / BM_FlacTool30s (`flac -5 --verify`, package flac)
// on a 30-s 48-kHz mono segment; the counters give each output's size and the CPU time of
// one run (user and system, the tool's read from its finished child processes).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Audio/CAFWriter.hpp"
#include "Audio/LosslessCompressor.hpp"
#include "vorn_ring.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBlock = 8192;

void BM_RingWriteRead8KiB(benchmark::State& state) {
  vorn_ring* ring = vorn_ring_create(2097152);
  std::vector<char> in(kBlock, 1), out(kBlock);
  for (auto _ : state) {
    vorn_ring_write(ring, in.data(), kBlock);
    benchmark::DoNotOptimize(vorn_ring_read(ring, out.data(), kBlock));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  vorn_ring_destroy(ring);
}
BENCHMARK(BM_RingWriteRead8KiB);

// The ring copies each byte twice (in and out); so does this.
void BM_Memcpy8KiBInAndOut(benchmark::State& state) {
  std::vector<char> in(kBlock, 1), middle(2097152), out(kBlock);
  std::size_t offset = 0;
  for (auto _ : state) {
    std::memcpy(middle.data() + offset, in.data(), kBlock);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), middle.data() + offset, kBlock);
    benchmark::ClobberMemory();
    offset = (offset + kBlock) % middle.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Memcpy8KiBInAndOut);

void BM_RingTwoThreads8KiB(benchmark::State& state) {
  vorn_ring* ring = vorn_ring_create(2097152);
  std::atomic<bool> running{true};
  std::thread producer([&] {
    std::vector<char> in(kBlock, 1);
    while (running.load(std::memory_order_relaxed)) {
      if (vorn_ring_write(ring, in.data(), kBlock) == 0) std::this_thread::yield();
    }
  });
  std::vector<char> out(kBlock);
  for (auto _ : state) {
    while (vorn_ring_read(ring, out.data(), kBlock) < kBlock) {
    }
    benchmark::ClobberMemory();
  }
  running = false;
  producer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  vorn_ring_destroy(ring);
}
BENCHMARK(BM_RingTwoThreads8KiB)->UseRealTime();

// The same two copies across two threads with the least handoff there is: each 8-KiB slot
// of a 2-MiB buffer carries a flag the producer sets after its copy and the consumer
// clears after its own. What the ring adds over this is its own bookkeeping.
void BM_MemcpyTwoThreads8KiB(benchmark::State& state) {
  constexpr std::size_t kSlots = 2097152 / kBlock;
  std::vector<char> middle(2097152);
  std::vector<std::atomic<bool>> full(kSlots);
  std::atomic<bool> running{true};
  std::thread producer([&] {
    std::vector<char> in(kBlock, 1);
    for (std::size_t slot = 0; running.load(std::memory_order_relaxed); slot = (slot + 1) % kSlots) {
      while (full[slot].load(std::memory_order_acquire)) {
        if (!running.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
      std::memcpy(middle.data() + slot * kBlock, in.data(), kBlock);
      full[slot].store(true, std::memory_order_release);
    }
  });
  std::vector<char> out(kBlock);
  std::size_t slot = 0;
  for (auto _ : state) {
    while (!full[slot].load(std::memory_order_acquire)) {
    }
    std::memcpy(out.data(), middle.data() + slot * kBlock, kBlock);
    full[slot].store(false, std::memory_order_release);
    slot = (slot + 1) % kSlots;
    benchmark::ClobberMemory();
  }
  running = false;
  producer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_MemcpyTwoThreads8KiB)->UseRealTime();

// 30 s at 48 kHz of something like speech: voiced harmonics with a moving pitch, noise.
std::vector<std::int16_t> speechLike() {
  std::vector<std::int16_t> samples(1440000);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 300);
  double phase = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 48000;
    const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / 48000;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    samples[i] = static_cast<std::int16_t>(std::clamp(6000 * envelope * v + noise(random), -32768.0, 32767.0));
  }
  return samples;
}

struct Files {
  fs::path folder = fs::temp_directory_path() / ("vorn-bench-audio-" + std::to_string(::getpid()));
  std::vector<std::int16_t> samples = speechLike();
  fs::path pcm = folder / "source.caf";
  fs::path wav = folder / "source.wav";
  Files() {
    fs::create_directories(folder);
    vorn::CAFWriter writer(pcm, 48000);
    writer.append(samples.data(), static_cast<std::int64_t>(samples.size()));
    writer.finalize();
    std::string header = "RIFF";
    auto put = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2);
    put(36 + data, 4);
    header += "WAVEfmt ";
    put(16, 4), put(1, 2), put(1, 2), put(48000, 4), put(96000, 4), put(2, 2), put(16, 2);
    header += "data";
    put(data, 4);
    std::ofstream out(wav, std::ios::binary);
    out << header;
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
  }
  ~Files() { fs::remove_all(folder); }
};

Files& files() {
  static Files instance;
  return instance;
}

// CPU seconds (user and system) of this process, or of its waited-for children.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_CompressInPlace30s(benchmark::State& state) {
  const fs::path segment = files().folder / "track-mic-0000.caf";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(files().pcm, segment, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const double before = cpuSeconds(RUSAGE_SELF);
    if (!vorn::LosslessCompressor::compressInPlace(segment)) state.SkipWithError("compression failed");
    cpu += cpuSeconds(RUSAGE_SELF) - before;
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(segment));
  state.counters["cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CompressInPlace30s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlacTool30s(benchmark::State& state) {
  const fs::path out = files().folder / "tool.flac";
  const std::string command = "flac -5 --verify -f -s -o '" + out.string() + "' '" + files().wav.string() + "'";
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("flac is not installed (package flac)");
  }
  if (fs::exists(out)) state.counters["bytes"] = static_cast<double>(fs::file_size(out));
  // The tool's own CPU (the shell that starts it included), as the process column cannot see it.
  state.counters["cpu_ms"] = 1e3 * (cpuSeconds(RUSAGE_CHILDREN) - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FlacTool30s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
