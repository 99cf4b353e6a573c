#pragma once
// A simulated capture engine for demonstrations: the recording screens run without a
// microphone or system-audio capture. Its outputs are fixed and the same on every run:
//
// - levels(): each read makes a new, independent stream (unbounded buffer) fed by a task
//   of its own. At t = 0, 0.1, 0.2, … seconds, one value every 100 ms on the continuous
//   clock, it delivers
//     microphone = min(1, 0.7·|sin 2.1t| + 0.3·|sin 5.3t|)
//     system     = min(1, 0.25·|sin 4.1t| + 0.6·|sin(1.7t + 1)|)
//   When the consumer drops the stream (or is cancelled while waiting in next()), the
//   task is cancelled and joined there, so no thread outlives the stream.
// - liveAudio(): a stream that never yields and is never finished; a consumer leaves it
//   only by dropping it or by being cancelled.
// - stop(): an empty folder "audio" inside a new "vorn-mock-<UPPER-CASE UUID>" folder of
//   the temporary directory (ProcessInfo), whose creation errors are ignored.
// - start(), pause(), resume(): do nothing; the streams do not depend on them.
//
// No state: any number of threads may use one engine at once.

#include "Engines/CaptureEngine.hpp"

namespace vorn {

class MockCaptureEngine final : public CaptureEngine {
 public:
  void start(const CaptureSourceKind& source) override;
  void pause() override {}
  void resume() override {}
  std::optional<std::filesystem::path> stop() override;

  AsyncStream<CaptureLevels> levels() override;
  AsyncStream<LiveAudioChunk> liveAudio() override;
};

}  // namespace vorn
