// The system's AudioPlayer: the file decoded through the audio-file reader, stretched to
// the speed asked by the atempo filter (pitch kept), and written to a PulseAudio playback
// stream on the default sink by a feeder thread of the player's own. Pausing corks the
// stream; a seek or a new speed flushes what is queued and starts a new stretch of output
// from the new position.
//
// The time is what the sink has played: the frames written since the last flush less
// the stream's latency, mapped back to the file through the speed. Seek completions and
// the end of the file are handled on the feeder thread.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/AudioFileReader.hpp"
#include "Platform/AudioPlayer.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/Linux/TempoFilter.hpp"
#include "Platform/ThreadTraits.hpp"

namespace vorn {

namespace {

// Source frames decoded per step: about 40 ms at 48 kHz.
constexpr std::int64_t kDecodeFrames = 2048;
// How long the feeder waits for the server before it looks at its commands again.
constexpr std::chrono::milliseconds kPoll{10};

class PulseAudioPlayer final : public AudioPlayer {
 public:
  explicit PulseAudioPlayer(std::unique_ptr<ReadableAudioFile> file)
      : file_(std::move(file)),
        sampleRate_(file_->processingFormat().sampleRate),
        channels_(file_->processingFormat().channelCount),
        length_(file_->length()) {
    feeder_ = std::thread([this] { feed(); });
  }

  ~PulseAudioPlayer() override { close(); }

  void play(float rate) override {
    const double clamped = std::clamp(static_cast<double>(rate), kMinimumRate, kMaximumRate);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      wantPlaying_ = true;
      rate_ = clamped;
      // Output already queued was stretched for another speed: start again from what is
      // heard now.
      if (clamped != segmentRate_ && !pendingSeek_) pendingSeek_ = Seek{positionLocked(), nullptr};
    }
    changed_.notify_all();
    applyCork();
  }

  void pause() override {
    {
      std::lock_guard lock(mutex_);
      wantPlaying_ = false;
    }
    changed_.notify_all();
    applyCork();
  }

  void seek(std::int64_t ms, SeekCompletion completion) override {
    std::optional<Seek> overtaken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        overtaken = Seek{0, std::move(completion)};
      } else {
        const auto frame = static_cast<std::int64_t>(std::floor(static_cast<double>(ms) * sampleRate_ / 1000.0));
        overtaken =
            std::exchange(pendingSeek_, Seek{std::clamp<std::int64_t>(frame, 0, length_), std::move(completion)});
      }
    }
    changed_.notify_all();
    if (overtaken && overtaken->completion) overtaken->completion(false);
  }

  double currentTime() const override {
    std::lock_guard lock(mutex_);
    return static_cast<double>(positionLocked()) / sampleRate_;
  }

  AudioPlayerState state() const override {
    std::lock_guard lock(mutex_);
    if (!wantPlaying_ || ended_) return AudioPlayerState::paused;
    if (!stream_ || segmentOutput_ == 0) return AudioPlayerState::waiting;
    return AudioPlayerState::playing;
  }

  void setVolume(float volume) override {
    std::shared_ptr<pulse::Stream> stream;
    {
      std::lock_guard lock(mutex_);
      volume_ = volume;
      stream = stream_;
    }
    if (stream) stream->setVolume(volume);
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wantPlaying_ = false;
    }
    changed_.notify_all();
    if (feeder_.joinable()) feeder_.join();
  }

 private:
  struct Seek {
    std::int64_t frame;
    SeekCompletion completion;
  };

  // The source frame being heard now.
  std::int64_t positionLocked() const {
    if (pendingSeek_) return pendingSeek_->frame;
    if (ended_) return length_;
    if (stream_ && segmentOutput_ > 0) {
      // Without timing (none yet, or the server went away) the last known answer stands.
      if (const auto latency = stream_->latency()) {
        const auto queued = static_cast<std::int64_t>(static_cast<double>(latency->count()) * sampleRate_ / 1e6);
        heard_ = std::clamp<std::int64_t>(segmentOutput_ - queued, heard_, segmentOutput_);
      }
    }
    const auto frame = segmentStart_ + static_cast<std::int64_t>(static_cast<double>(heard_) * segmentRate_);
    return std::min(frame, length_);
  }

  // Makes the stream run exactly while playing is wanted and the file has not ended. The
  // one lock keeps a pause and the feeder's resume after a seek from crossing.
  void applyCork() {
    std::lock_guard corkLock(corkMutex_);
    std::shared_ptr<pulse::Stream> stream;
    bool corked;
    {
      std::lock_guard lock(mutex_);
      stream = stream_;
      corked = !(wantPlaying_ && !ended_ && !closed_);
    }
    if (!stream || corked == corked_) return;
    if (stream->cork(corked)) corked_ = corked;
  }

  void feed() {
    ThreadTraits::nameCurrentThread("vorn.player");
    std::vector<float> decoded(static_cast<std::size_t>(kDecodeFrames * channels_));
    std::vector<float> pending;  // stretched frames not yet written
    std::size_t pendingOffset = 0;
    std::unique_ptr<TempoFilter> filter;
    double filterRate = 1;
    bool endOfFile = false;
    std::optional<std::chrono::steady_clock::time_point> lastFailure;

    for (;;) {
      std::optional<Seek> seek;
      bool playing = false;
      bool ended = false;
      {
        std::unique_lock lock(mutex_);
        // Paused or at the end there is nothing to do until the next command.
        changed_.wait(lock, [&] { return closed_ || pendingSeek_ || (wantPlaying_ && !ended_); });
        if (closed_) break;
        seek = std::exchange(pendingSeek_, std::nullopt);
        // Reading the position goes on answering the target until the flush is done.
        if (seek) pendingSeek_ = Seek{seek->frame, nullptr};
        playing = wantPlaying_;
        ended = ended_;
      }

      if (seek) {
        if (stream_) stream_->flush();
        pending.clear();
        pendingOffset = 0;
        filter.reset();
        endOfFile = false;
        try {
          file_->setFramePosition(seek->frame);
        } catch (const std::exception&) {
          // A file that cannot go there has nothing more to play.
          endOfFile = true;
        }
        {
          std::lock_guard lock(mutex_);
          segmentStart_ = seek->frame;
          segmentRate_ = rate_;
          filterRate = rate_;
          segmentOutput_ = 0;
          heard_ = 0;
          ended_ = false;
          // A seek that came in meanwhile replaced the placeholder and stays pending.
          if (pendingSeek_ && !pendingSeek_->completion && pendingSeek_->frame == seek->frame) pendingSeek_.reset();
        }
        applyCork();
        if (seek->completion) seek->completion(true);
        continue;
      }
      if (stream_ && stream_->hasFailed()) {
        // The server went away or dropped the stream: go on from what was heard on a new
        // stream once one can be made.
        std::shared_ptr<pulse::Stream> failed;
        {
          std::lock_guard lock(mutex_);
          if (!pendingSeek_) pendingSeek_ = Seek{positionLocked(), nullptr};
          failed = std::move(stream_);
        }
        {
          std::lock_guard corkLock(corkMutex_);
          failed.reset();
          corked_ = true;
        }
        continue;
      }
      if (ended || (!playing && !stream_)) continue;
      if (!stream_) {
        // A server that is not there is asked again at most once a second.
        const auto now = std::chrono::steady_clock::now();
        if (lastFailure && now - *lastFailure < std::chrono::seconds(1)) {
          std::unique_lock lock(mutex_);
          changed_.wait_until(lock, *lastFailure + std::chrono::seconds(1),
                              [&] { return closed_ || pendingSeek_ || !wantPlaying_; });
          continue;
        }
        if (!connect()) {
          lastFailure = now;
          continue;
        }
        applyCork();
      }

      if (endOfFile && pendingOffset >= pending.size()) {
        // All is written: the file has ended once the sink has played it.
        if (playing && stream_->drain(std::chrono::milliseconds(250))) {
          {
            std::lock_guard lock(mutex_);
            ended_ = true;
          }
          applyCork();
        }
        continue;
      }

      const std::size_t writable = stream_->waitWritable(kPoll);
      if (writable == 0) continue;
      if (pendingOffset >= pending.size()) {
        pending.clear();
        pendingOffset = 0;
        try {
          if (!filter) filter = std::make_unique<TempoFilter>(static_cast<int>(sampleRate_), channels_, filterRate);
          const std::int64_t got = file_->read(decoded.data(), kDecodeFrames);
          if (got > 0) {
            filter->push(decoded.data(), got, pending);
          } else {
            filter->finish(pending);
            endOfFile = true;
          }
        } catch (const std::exception&) {
          // Data that cannot be decoded or stretched ends the file where it is; what was
          // stretched before is still played.
          endOfFile = true;
        }
        if (pending.empty()) continue;
      }
      const std::size_t available = (pending.size() - pendingOffset) / static_cast<std::size_t>(channels_);
      const std::size_t frames = std::min(writable, available);
      stream_->write(pending.data() + pendingOffset, frames);
      pendingOffset += frames * static_cast<std::size_t>(channels_);
      std::lock_guard lock(mutex_);
      segmentOutput_ += static_cast<std::int64_t>(frames);
    }

    std::optional<Seek> left;
    std::shared_ptr<pulse::Stream> stream;
    {
      std::lock_guard lock(mutex_);
      left = std::exchange(pendingSeek_, std::nullopt);
      stream = std::move(stream_);
    }
    if (left && left->completion) left->completion(false);
    std::lock_guard corkLock(corkMutex_);
    stream.reset();
  }

  // Connects the output; false when the server cannot be reached.
  bool connect() {
    std::shared_ptr<pulse::Stream> stream;
    try {
      pulse::Stream::Options options;
      options.name = "vorn playback";
      options.sampleRate = static_cast<std::uint32_t>(sampleRate_);
      options.channels = static_cast<std::uint8_t>(channels_);
      // About 100 ms queued: a pause or a seek is heard at once, and a busy machine does
      // not starve the sink.
      options.fragmentFrames = static_cast<std::uint32_t>(sampleRate_ / 10);
      options.startCorked = true;
      options.properties = {{"media.role", "music"}};
      stream = pulse::Stream::playback(pulse::Connection::shared(), options, nullptr);
    } catch (const std::exception&) {
      return false;
    }
    float volume;
    {
      std::lock_guard lock(mutex_);
      stream_ = stream;
      volume = volume_;
    }
    stream->setVolume(volume);
    return true;
  }

  const std::unique_ptr<ReadableAudioFile> file_;
  const double sampleRate_;
  const int channels_;
  const std::int64_t length_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Written by the feeder only (under mutex_), so the feeder reads it without the lock.
  std::shared_ptr<pulse::Stream> stream_;
  bool closed_ = false;
  bool wantPlaying_ = false;
  bool ended_ = false;
  double rate_ = 1;
  float volume_ = 1;
  std::optional<Seek> pendingSeek_;
  std::int64_t segmentStart_ = 0;
  double segmentRate_ = 1;
  std::int64_t segmentOutput_ = 0;  // frames written since the segment started
  mutable std::int64_t heard_ = 0;  // of those, the frames known to have been played

  std::mutex corkMutex_;
  bool corked_ = true;  // as last applied; guarded by corkMutex_

  std::thread feeder_;
};

class PulseAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  std::unique_ptr<AudioPlayer> open(const std::filesystem::path& file) const override {
    try {
      auto readable = AudioFileReader::current().open(file);
      const AudioProcessingFormat format = readable->processingFormat();
      if (!(format.sampleRate > 0) || format.channelCount <= 0 || format.channelCount > static_cast<int>(PA_CHANNELS_MAX)) {
        return nullptr;
      }
      return std::make_unique<PulseAudioPlayer>(std::move(readable));
    } catch (const AudioFileError&) {
      return nullptr;
    }
  }
};

}  // namespace

const AudioPlayerFactory& AudioPlayerFactory::system() {
  static const PulseAudioPlayerFactory factory;
  return factory;
}

}  // namespace vorn
