#pragma once
// The microphone feed of a voice sample: tells the format its buffers come in and hands
// every buffer to a sink from the sound system's thread. MicSpeechSampleSource is the one
// on the platform's default input; tests give the recorder sources of their own.

#include <memory>

#include "Audio/SpeechSampleSink.hpp"
#include "Engines/CaptureError.hpp"
#include "Platform/AudioInput.hpp"

namespace vorn {

class SpeechSampleSource {
 public:
  virtual ~SpeechSampleSource() = default;
  // The format of the buffers to come; throws CaptureError::microphoneSilent when there is
  // no usable input.
  virtual AudioInputFormat inputFormat() = 0;
  // Starts handing buffers to `sink`; throws when the input cannot start.
  virtual void start(std::shared_ptr<SpeechSampleSink> sink) = 0;
  // Stops; no buffer reaches the sink after this returns. Never fails.
  virtual void stop() = 0;
};

class MicSpeechSampleSource final : public SpeechSampleSource {
 public:
  MicSpeechSampleSource() : engine_(AudioInput::current().makeEngine()) {}
  ~MicSpeechSampleSource() override { stop(); }

  AudioInputFormat inputFormat() override {
    const AudioInputFormat format = engine_->inputFormat();
    if (!(format.sampleRate > 0) || format.channelCount <= 0) throw CaptureError::microphoneSilent();
    return format;
  }
  void start(std::shared_ptr<SpeechSampleSink> sink) override {
    inputFormat();
    engine_->installTap(4096, [sink](const AudioInputBuffer& buffer) { sink->consume(buffer); });
    engine_->start();
  }
  void stop() override {
    engine_->removeTap();
    engine_->stop();
  }

 private:
  std::unique_ptr<AudioInputEngine> engine_;
};

}  // namespace vorn
