#pragma once
// A scripted AudioInput for tests. Every engine reports `format`; when it starts it hands
// `firstBuffers` to its tap on the starting thread, and afterwards whatever the test
// passes to deliver() (the test plays the sound system's thread). Starts can fail on a
// chosen attempt, counted across all engines, and a stop can throw though the platform's
// never does (failNextStop), so a test reaches its caller's fault path. An input that
// never delivers anything is the default: a silent microphone.
//
//   FakeAudioInput input;
//   input.format = {48000, 2, false};
//   input.firstBuffers = {FakeAudioInput::untimed(...), FakeAudioInput::timed(...)};
//   input.failStartAt = 1;  // the first start throws, the second succeeds
//   ScopedAudioInput scoped(input);

#include <mutex>
#include <utility>
#include <vector>

#include "Platform/AudioInput.hpp"

namespace vorn {

class FakeAudioInput final : public AudioInput {
 public:
  struct Buffer {
    std::optional<std::uint64_t> hostTime;
    std::optional<std::uint64_t> latestHostTime;
    // Non-interleaved: one vector per channel; interleaved: one vector of all channels.
    // No vector at all: a buffer without float samples.
    std::vector<std::vector<float>> data;
    bool interleaved = false;
    int channelCount = 1;
    std::int64_t frames = 0;
  };

  AudioInputFormat format{48000, 1, false};
  std::vector<Buffer> firstBuffers;
  int failStartAt = 0;  // 1-based; 0 never fails
  bool refuseStarts = false;  // every start throws while set (a sound server that is away)
  bool failNextStop = false;  // the next stop of any engine throws before it stops, then clears
  AudioInputAuthorization state = AudioInputAuthorization::granted;
  bool grantsOnRequest = true;

  // A buffer of the given channels (non-interleaved), stamped with `hostTime`.
  static Buffer planar(std::vector<std::vector<float>> channels, std::optional<std::uint64_t> hostTime) {
    Buffer b;
    b.hostTime = hostTime;
    b.channelCount = static_cast<int>(channels.size());
    b.frames = channels.empty() ? 0 : static_cast<std::int64_t>(channels[0].size());
    b.data = std::move(channels);
    return b;
  }
  static Buffer interleavedBuffer(std::vector<float> samples, int channelCount, std::optional<std::uint64_t> hostTime) {
    Buffer b;
    b.hostTime = hostTime;
    b.interleaved = true;
    b.channelCount = channelCount;
    b.frames = static_cast<std::int64_t>(samples.size()) / channelCount;
    b.data.push_back(std::move(samples));
    return b;
  }

  std::unique_ptr<AudioInputEngine> makeEngine(const std::optional<std::string>& source) const override {
    std::lock_guard lock(mutex_);
    ++enginesMade_;
    lastSource_ = source;
    return std::make_unique<Engine>(const_cast<FakeAudioInput&>(*this));
  }
  AudioInputAuthorization authorization() const override { return state; }
  bool requestAccess() const override {
    std::lock_guard lock(mutex_);
    ++requests_;
    return state == AudioInputAuthorization::granted ||
           (state == AudioInputAuthorization::notDetermined && grantsOnRequest);
  }

  // Ends the running engine as a sound server that went away would: it reports hasEnded()
  // and takes no more buffers. False when no engine runs.
  bool endInput() {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->ended_ = true;
    running_ = nullptr;
    return true;
  }

  // Hands `buffer` to the running engine's tap on the calling thread; false when no engine
  // runs.
  bool deliver(const Buffer& buffer) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->call(buffer);
    return true;
  }

  int enginesMade() const { return locked(enginesMade_); }
  int starts() const { return locked(starts_); }
  int stops() const { return locked(stops_); }
  int requests() const { return locked(requests_); }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_ != nullptr;
  }
  // Whether voice processing was on at the last start.
  bool lastStartHadVoiceProcessing() const { return locked(lastVoiceProcessing_); }
  std::optional<std::string> lastSource() const {
    std::lock_guard lock(mutex_);
    return lastSource_;
  }
  // The rate the last engine was asked to deliver at, if any.
  std::optional<double> lastRequestedRate() const {
    std::lock_guard lock(mutex_);
    return lastRequestedRate_;
  }

 private:
  class Engine final : public AudioInputEngine {
   public:
    explicit Engine(FakeAudioInput& input) : input_(input) {}
    ~Engine() override {
      std::lock_guard lock(input_.mutex_);
      halt();
    }

    bool setVoiceProcessingEnabled(bool enabled) override {
      voiceProcessing_ = enabled;
      return true;
    }
    bool isVoiceProcessingEnabled() const override { return voiceProcessing_; }
    AudioInputFormat inputFormat() override {
      std::lock_guard lock(input_.mutex_);
      AudioInputFormat format = input_.format;
      if (sampleRate_ && format.channelCount > 0) format.sampleRate = *sampleRate_;
      return format;
    }
    void useSampleRate(double sampleRate) override {
      std::lock_guard lock(input_.mutex_);
      sampleRate_ = sampleRate;
      input_.lastRequestedRate_ = sampleRate;
    }
    bool hasEnded() override {
      std::lock_guard lock(input_.mutex_);
      return ended_;
    }
    void installTap(std::uint32_t, Tap tap) override {
      std::lock_guard lock(input_.mutex_);
      tap_ = std::move(tap);
    }
    void removeTap() override {
      std::lock_guard lock(input_.mutex_);
      tap_ = nullptr;
    }
    void start() override {
      std::lock_guard lock(input_.mutex_);
      const int attempt = ++input_.starts_;
      input_.lastVoiceProcessing_ = voiceProcessing_;
      if ((input_.failStartAt > 0 && attempt == input_.failStartAt) || input_.refuseStarts) {
        throw AudioInputError("the input did not start");
      }
      input_.running_ = this;
      for (const Buffer& buffer : input_.firstBuffers) call(buffer);
    }
    void stop() override {
      std::lock_guard lock(input_.mutex_);
      if (std::exchange(input_.failNextStop, false)) throw AudioInputError("the input did not stop");
      halt();
    }

    void call(const Buffer& buffer) {
      if (!tap_) return;
      std::vector<const float*> pointers;
      for (const auto& channel : buffer.data) pointers.push_back(channel.data());
      AudioInputBuffer view;
      view.hostTime = buffer.hostTime;
      view.latestHostTime = buffer.latestHostTime;
      view.channels = pointers.empty() ? nullptr : pointers.data();
      view.channelCount = buffer.channelCount;
      view.interleaved = buffer.interleaved;
      view.frames = buffer.frames;
      tap_(view);
    }

   private:
    friend class FakeAudioInput;
    // With the input's mutex held.
    void halt() {
      ended_ = false;
      if (input_.running_ == this) {
        input_.running_ = nullptr;
        ++input_.stops_;
      }
    }

    FakeAudioInput& input_;
    bool voiceProcessing_ = false;
    std::optional<double> sampleRate_;
    bool ended_ = false;  // guarded by the input's mutex
    Tap tap_;
  };

  int locked(const int& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }
  bool locked(const bool& value) const {
    std::lock_guard lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  mutable int enginesMade_ = 0;
  mutable int requests_ = 0;
  mutable std::optional<std::string> lastSource_;
  int starts_ = 0;
  int stops_ = 0;
  bool lastVoiceProcessing_ = false;
  std::optional<double> lastRequestedRate_;
  Engine* running_ = nullptr;
};

}  // namespace vorn
