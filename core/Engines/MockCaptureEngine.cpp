#include "Engines/MockCaptureEngine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/UUID.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

CaptureLevels levelsAt(double t) {
  return CaptureLevels{
      std::min(1.0, 0.7 * std::abs(std::sin(2.1 * t)) + 0.3 * std::abs(std::sin(5.3 * t))),
      std::min(1.0, 0.25 * std::abs(std::sin(4.1 * t)) + 0.6 * std::abs(std::sin(1.7 * t + 1))),
  };
}

void feedLevels(const AsyncStream<CaptureLevels>::Continuation& continuation) {
  double t = 0;
  while (!Cancellation::isCancelled()) {
    continuation.yield(levelsAt(t));
    try {
      sleepFor(std::chrono::milliseconds(100));
    } catch (const CancellationError&) {
      // Seen by the loop condition.
    }
    t += 0.1;  // advances per value, whatever the real time
  }
  continuation.finish();
}

}  // namespace

void MockCaptureEngine::start(const CaptureSourceKind&) {}

std::optional<std::filesystem::path> MockCaptureEngine::stop() {
  std::filesystem::path audio =
      ProcessInfo::current().temporaryDirectory() / ("vorn-mock-" + UUID::random().uuidString()) / "audio";
  try {
    FileIO::current().createDirectories(audio);
  } catch (const std::exception&) {
    // An audio folder that could not be made holds no audio, as the mock's never does.
  }
  return audio;
}

AsyncStream<CaptureLevels> MockCaptureEngine::levels() {
  auto [stream, continuation] = AsyncStream<CaptureLevels>::make(StreamBuffering::unbounded());
  // The stream owns its feeder through the termination callback: dropping the stream
  // cancels the task and waits for its thread, on the consumer's thread. The callback runs
  // once the stream terminates, which the task itself never causes before it is cancelled.
  // (An init-capture: clang before 16 cannot capture a structured binding.)
  auto feeder = std::make_shared<Task<void>>([continuation = continuation] { feedLevels(continuation); });
  continuation.onTermination([feeder] { feeder->reset(); });
  return std::move(stream);
}

AsyncStream<LiveAudioChunk> MockCaptureEngine::liveAudio() {
  // The continuation is dropped unused: nothing ever yields to or finishes the stream.
  return AsyncStream<LiveAudioChunk>::make().stream;
}

}  // namespace vorn
