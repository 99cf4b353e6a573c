// The audio input over PulseAudio: an engine is one recording stream on the shared
// connection, in 32-bit floats at the source's own rate (or the one asked for) and
// channels. The stream's read callback, on the connection's main-loop thread, is the
// real-time producer: it stamps the buffer with its place on the host clock, by the
// sample count checked against the stream's own timing once a second of audio has come
// (PulseHostTime.hpp), and calls the tap. An engine on the default input follows it: once
// the default is another source, the engine has ended, and its owner starts a new one
// there.

#include <atomic>
#include <utility>

#include "Platform/AudioInput.hpp"
#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/Linux/Pulse/PulseHostTime.hpp"

namespace vorn {

namespace {

class PulseAudioInputEngine final : public AudioInputEngine {
 public:
  PulseAudioInputEngine(pulse::Connection& connection, std::optional<std::string> source)
      : connection_(connection), source_(std::move(source)) {}
  ~PulseAudioInputEngine() override { stop(); }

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
    if (format_.channelCount > 0 && sampleRate_) format_.sampleRate = *sampleRate_;
    return format_;
  }

  void useSampleRate(double sampleRate) override {
    sampleRate_ = sampleRate;
    if (format_.channelCount > 0) format_.sampleRate = sampleRate;
  }

  void installTap(std::uint32_t bufferFrames, Tap tap) override {
    bufferFrames_ = bufferFrames;
    tap_ = std::move(tap);
  }

  void removeTap() override {
    // The stream's callback is the tap's only caller: once the stream is gone, so are calls.
    stop();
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
    // A vanished device ends the recording's stream rather than moving it elsewhere, so
    // the recording knows and starts a new track where it chooses.
    options.dontMove = true;
    if (voiceProcessing_) options.properties["filter.want"] = "echo-cancel";
    clock_.emplace(format_.sampleRate, HostClock::current().now());
    try {
      // The default input is followed: interest in the server's defaults comes first, so a
      // change while the stream opens is not missed.
      if (!source_) {
        defaultChanged_.store(false);
        serverChanges_ = connection_.subscribe(PA_SUBSCRIPTION_MASK_SERVER, [this](auto, auto) {
          defaultChanged_.store(true, std::memory_order_release);
        });
      }
      stream_ = pulse::Stream::record(connection_, options, [this](const float* samples, std::size_t frames,
                                                                   const pulse::Stream::ReadTiming& timing) {
        deliver(samples, frames, timing);
      });
      device_ = stream_->deviceName();
    } catch (const pulse::PulseError& error) {
      stop();
      throw AudioInputError(error.what());
    }
    movedAway_ = false;
  }

  void stop() override {
    stream_.reset();
    serverChanges_.reset();
  }

  bool hasEnded() override {
    if (!stream_) return false;
    if (stream_->hasEnded()) return true;
    if (!source_ && !movedAway_ && defaultChanged_.exchange(false, std::memory_order_acq_rel)) {
      const auto server = connection_.serverInfo();
      movedAway_ = server && !server->defaultSourceName.empty() && server->defaultSourceName != device_;
    }
    return movedAway_;
  }

 private:
  void deliver(const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
    if (!tap_) return;
    clock_->note(timing.now, timing.streamTime, timing.position, static_cast<std::int64_t>(frames));
    AudioInputBuffer buffer;
    buffer.hostTime = clock_->hostTimeOf(timing.position);
    buffer.latestHostTime = clock_->latestHostTimeOf(timing.position);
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
  std::optional<double> sampleRate_;
  std::uint32_t bufferFrames_ = 4096;
  Tap tap_;
  std::optional<pulse::StreamClock> clock_;
  std::string device_;  // the source the stream runs on
  std::atomic<bool> defaultChanged_{false};
  bool movedAway_ = false;
  std::unique_ptr<pulse::Connection::Subscription> serverChanges_;
  std::unique_ptr<pulse::Stream> stream_;  // declared last: its callback uses the members above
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
