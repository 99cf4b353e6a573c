#include "Audio/MicRecorder.hpp"

#include <chrono>

#include "Engines/AudioPermissions.hpp"
#include "Engines/CaptureError.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Platform/Clock.hpp"

namespace vorn {

namespace {

using namespace std::chrono_literals;

// A sleep on the continuous clock that a cancellation ends early without an error: the
// start procedure then goes on rather than stopping half-way.
void pause(std::chrono::nanoseconds duration) {
  const ContinuousClock& clock = ContinuousClock::current();
  clock.sleepUntil(clock.now() + duration, Cancellation::currentToken());
}

// Up to 30 checks, 50 ms apart: true once audio has arrived. Its time may come later: a
// sound system that times its streams only once their timing has steadied still delivers.
bool waitForAudio(const MicRecorder& recorder) {
  for (int check = 0; check < 30; ++check) {
    if (recorder.anchor().value() != 0 || recorder.hasDelivered()) return true;
    pause(50ms);
  }
  return false;
}

}  // namespace

MicRecorder::MicRecorder() : engine_(AudioInput::current().makeEngine()) {}

MicRecorder::~MicRecorder() { stop(); }

void MicRecorder::start(bool echoCancellation, std::optional<double> sampleRate) {
  if (echoCancellation) {
    // Without the platform's voice processing the recording goes on unprocessed.
    engine_->setVoiceProcessingEnabled(true);
  }
  if (sampleRate) engine_->useSampleRate(*sampleRate);
  const AudioInputFormat format = engine_->inputFormat();
  if (!(format.sampleRate > 0) || format.channelCount <= 0) throw CaptureError::microphoneSilent();
  sampleRate_ = format.sampleRate;
  // With echo cancellation on a multichannel input only the first channel is recorded.
  const int mixed = echoCancellation && format.channelCount > 1 ? 1 : format.channelCount;

  engine_->installTap(kTapFrames, [this, mixed](const AudioInputBuffer& buffer) {
    if (buffer.hostTime && *buffer.hostTime != 0) anchor_.offerBuffer(*buffer.hostTime, framesReceived_, sampleRate_);
    if (!buffer.channels) return;
    anchor_.offerBound(buffer.latestHostTime, buffer.frames, framesReceived_, sampleRate_);
    framesReceived_ += buffer.frames;
    if (buffer.frames > 0) delivered_.store(true, std::memory_order_relaxed);
    if (buffer.interleaved) {
      context_.writeInterleavedToMono(buffer.channels[0], buffer.channelCount, buffer.frames, mixed);
    } else {
      context_.writeMixedToMono(buffer.channels, std::min(mixed, buffer.channelCount), buffer.frames);
    }
  });
  engine_->start();
}

void MicRecorder::stop() {
  engine_->removeTap();
  if (engine_->isVoiceProcessingEnabled()) engine_->setVoiceProcessingEnabled(false);
  engine_->stop();
}

std::unique_ptr<MicRecorder> MicRecorder::startLive(bool echoCancellation) {
  // Attempt 1: any failure, a silent microphone included, earns a second attempt.
  {
    auto recorder = std::make_unique<MicRecorder>();
    bool started = true;
    try {
      recorder->start(echoCancellation);
    } catch (...) {
      started = false;
    }
    if (started && waitForAudio(*recorder)) return recorder;
    recorder->stop();
    pause(250ms);
  }
  // Attempt 2: its failure is the caller's.
  auto recorder = std::make_unique<MicRecorder>();
  try {
    recorder->start(echoCancellation);
  } catch (...) {
    recorder->stop();
    throw;
  }
  if (waitForAudio(*recorder)) return recorder;
  recorder->stop();
  throw CaptureError::microphoneSilent();
}

std::unique_ptr<MicRecorder> MicRecorder::restart(bool echoCancellation, double sampleRate) {
  auto recorder = std::make_unique<MicRecorder>();
  try {
    recorder->start(echoCancellation, sampleRate);
  } catch (...) {
    recorder->stop();
    throw;
  }
  return recorder;
}

bool MicRecorder::requestPermission() { return AudioPermissions::requestMicrophone(); }

}  // namespace vorn
