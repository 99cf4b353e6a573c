// The cost of one post to a serial executor that another thread drives with run(), as
// the main thread is driven: the time the posting thread spends in post(). A download
// posts one progress report per piece; BM_PostBetweenPieces leaves the gap of a 16 KiB
// piece at 1 GB/s between posts, so the driving thread falls asleep before most of them,
// and BM_PostBurst posts back to back. The job is the size of a progress report's
// (a weak pointer and three numbers). Target: under 1 µs a post.
//
//   ./bench/vorn-bench-executor
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "Infra/Concurrency/SerialExecutor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Driven {
  vorn::SerialExecutor executor;
  std::stop_source stop;
  std::thread thread{[this] { executor.run(stop.get_token()); }};
  ~Driven() {
    stop.request_stop();
    thread.join();
  }
};

void post(benchmark::State& state, std::chrono::nanoseconds gap) {
  Driven driven;
  const auto owner = std::make_shared<int>(0);
  std::int64_t bytes = 0;
  std::uint64_t ran = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    driven.executor.post([weak = std::weak_ptr<int>(owner), at = bytes += 16384, total = std::int64_t{1} << 30, &ran] {
      if (weak.lock()) benchmark::DoNotOptimize(ran += static_cast<std::uint64_t>(at < total));
    });
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    while (Clock::now() - end < gap) {
    }
  }
}

void BM_PostBetweenPieces(benchmark::State& state) { post(state, std::chrono::microseconds(16)); }
BENCHMARK(BM_PostBetweenPieces)->UseManualTime();

void BM_PostBurst(benchmark::State& state) { post(state, std::chrono::nanoseconds(0)); }
BENCHMARK(BM_PostBurst)->UseManualTime();

}  // namespace
