// The audio input over PulseAudio: an engine is one recording stream on the shared
// connection, in 32-bit floats at the source's own rate and channels. The stream's read
// callback, on the connection's main-loop thread, is the real-time producer: it stamps the
// buffer with the host clock less the latency the server reports and calls the tap.

#include <atomic>
#include <utility>

#include "Platform/AudioInput.hpp"
#include "Platform/Linux/PulseStream.hpp"
#include "Platform/Linux/PulseHostTime.hpp"

namespace vorn {

namespace {

class PulseAudioInputEngine final : public AudioInputEngine {
 public:
  PulseAudioInputEngine(pulse::Connection& connection, std::optional<std::string> source)
      : connection_(connection), source_(std::move(source)) {}
  ~PulseAudioInputEngine() override { stream_.reset(); }

  // The server applies its echo canceller to streams that ask for it; without the filter
  // module loaded the request is ignored, as a failure to enable voice processing is.
  bool setVoiceProcessingEnabled(bool enabled) override {
    voiceProcessing_ = enabled;
    return true;
  }
  bool isVoiceProcessingEnabled() const override { return voiceProcessing_; }

  AudioInputFormat inputFormat() override {
    std::optional<pulse::SourceInfo> info;
    if (source_) {
      info = connection_.source(*source_);
    } else if (auto server = connection_.serverInfo(); server && !server->defaultSourceName.empty()) {
      info = connection_.source(server->defaultSourceName);
    }
    format_ = info ? AudioInputFormat{static_cast<double>(info->sampleRate), info->channels, true} : AudioInputFormat{};
    return format_;
  }

  void installTap(std::uint32_t bufferFrames, Tap tap) override {
    bufferFrames_ = bufferFrames;
    tap_ = std::move(tap);
  }

  void removeTap() override {
    // The stream's callback is the tap's only caller: once the stream is gone, so are calls.
    stream_.reset();
    tap_ = nullptr;
  }

  void start() override {
    if (format_.sampleRate <= 0) inputFormat();
    if (format_.sampleRate <= 0 || format_.channelCount <= 0) throw AudioInputError("no audio input to record");
    pulse::Stream::Options options;
    options.name = "Microphone";
    options.device = source_;
    options.sampleRate = static_cast<std::uint32_t>(format_.sampleRate);
    options.channels = static_cast<std::uint8_t>(format_.channelCount);
    options.fragmentFrames = bufferFrames_;
    if (voiceProcessing_) options.properties["filter.want"] = "echo-cancel";
    try {
      stream_ = pulse::Stream::record(connection_, options, [this](const float* samples, std::size_t frames,
                                                                   std::optional<std::chrono::microseconds> latency) {
        deliver(samples, frames, latency);
      });
    } catch (const pulse::PulseError& error) {
      throw AudioInputError(error.what());
    }
  }

  void stop() override { stream_.reset(); }

 private:
  void deliver(const float* samples, std::size_t frames, std::optional<std::chrono::microseconds> latency) {
    if (!tap_) return;
    AudioInputBuffer buffer;
    buffer.hostTime = pulse::hostTimeOf(latency);
    const float* data = samples;
    buffer.channels = &data;
    buffer.channelCount = format_.channelCount;
    buffer.interleaved = true;
    buffer.frames = static_cast<std::int64_t>(frames);
    tap_(buffer);
  }

  pulse::Connection& connection_;
  std::optional<std::string> source_;
  bool voiceProcessing_ = false;
  AudioInputFormat format_;
  std::uint32_t bufferFrames_ = 4096;
  Tap tap_;
  std::unique_ptr<pulse::Stream> stream_;
};

class PulseAudioInput final : public AudioInput {
 public:
  std::unique_ptr<AudioInputEngine> makeEngine(const std::optional<std::string>& source) const override {
    return std::make_unique<PulseAudioInputEngine>(pulse::Connection::shared(), source);
  }
  AudioInputAuthorization authorization() const override {
    return pulse::Connection::shared().isConnected() ? AudioInputAuthorization::granted
                                                     : AudioInputAuthorization::denied;
  }
  bool requestAccess() const override { return authorization() == AudioInputAuthorization::granted; }
};

std::atomic<const AudioInput*> currentInput{nullptr};

}  // namespace

const AudioInput& AudioInput::system() {
  static const PulseAudioInput instance;
  return instance;
}

const AudioInput& AudioInput::current() {
  const AudioInput* input = currentInput.load(std::memory_order_acquire);
  return input ? *input : system();
}

void AudioInput::setCurrent(const AudioInput* input) { currentInput.store(input, std::memory_order_release); }

ScopedAudioInput::ScopedAudioInput(const AudioInput& input) : previous_(&AudioInput::current()) {
  AudioInput::setCurrent(&input);
}

ScopedAudioInput::~ScopedAudioInput() { AudioInput::setCurrent(previous_ == &AudioInput::system() ? nullptr : previous_); }

}  // namespace vorn
