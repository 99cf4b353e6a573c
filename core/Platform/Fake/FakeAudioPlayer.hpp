#pragma once
// A simulated AudioPlayer for tests: a play head that moves on the clock in force
// (ContinuousClock::current(), a FakeClock in tests) at the rate asked, pauses by itself
// at the end, and applies seeks only when the test releases them, so a test can look at
// what the code does while a seek is in flight. The factory opens a file through
// AudioFileReader::current() for its length and keeps every player it made.
//
//   FakeAudioPlayerFactory players;
//   ScopedAudioPlayerFactory scoped(players);
//   ... players.last()->releaseSeeks();   // completions run on the test's thread

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/AudioFileReader.hpp"
#include "Platform/AudioPlayer.hpp"
#include "Platform/Clock.hpp"

namespace vorn {

class FakeAudioPlayer final : public AudioPlayer {
 public:
  explicit FakeAudioPlayer(std::int64_t durationMs) : durationMs_(durationMs) {}

  void play(float rate) override {
    std::lock_guard lock(mutex_);
    settleLocked();
    rate_ = rate;
    playCalls_.push_back(rate);
    if (!closed_) state_ = AudioPlayerState::playing;
  }
  void pause() override {
    std::lock_guard lock(mutex_);
    settleLocked();
    state_ = AudioPlayerState::paused;
  }
  void seek(std::int64_t ms, SeekCompletion completion) override {
    std::optional<std::pair<std::int64_t, SeekCompletion>> overtaken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        overtaken.emplace(ms, std::move(completion));
      } else {
        if (!seeks_.empty()) overtaken = std::move(seeks_.back());
        seeks_.assign(1, {ms, std::move(completion)});
      }
    }
    if (overtaken && overtaken->second) overtaken->second(false);
  }
  double currentTime() const override {
    std::lock_guard lock(mutex_);
    settleLocked();
    if (timeUnknown_) return std::nan("");
    return static_cast<double>(positionUs_) / 1e6;
  }
  AudioPlayerState state() const override {
    std::lock_guard lock(mutex_);
    settleLocked();
    return state_;
  }
  void setVolume(float volume) override {
    std::lock_guard lock(mutex_);
    volume_ = volume;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    settleLocked();
    state_ = AudioPlayerState::paused;
    closed_ = true;
  }

  // Applies the pending seek and calls its completion with true, on the calling thread
  // (standing in for the player's). A seek overtaken by a later one has already been
  // completed with false, as the real player does.
  void releaseSeeks() {
    std::vector<std::pair<std::int64_t, SeekCompletion>> seeks;
    {
      std::lock_guard lock(mutex_);
      settleLocked();
      seeks.swap(seeks_);
      if (!seeks.empty()) positionUs_ = std::clamp<std::int64_t>(seeks.back().first, 0, durationMs_) * 1000;
    }
    for (auto& seek : seeks) {
      if (seek.second) seek.second(true);
    }
  }

  std::size_t pendingSeeks() const {
    std::lock_guard lock(mutex_);
    return seeks_.size();
  }
  std::vector<std::int64_t> seekTargets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> targets;
    for (const auto& seek : seeks_) targets.push_back(seek.first);
    return targets;
  }
  // The rate of every play() so far.
  std::vector<float> playCalls() const {
    std::lock_guard lock(mutex_);
    return playCalls_;
  }
  float volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
  }
  bool isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Makes currentTime() answer NaN (true) or the play head again (false).
  void setTimeUnknown(bool unknown) {
    std::lock_guard lock(mutex_);
    timeUnknown_ = unknown;
  }
  std::int64_t durationMs() const { return durationMs_; }

 private:
  // Moves the play head by the time passed on the clock since the last look.
  void settleLocked() const {
    const ClockInstant now = ContinuousClock::current().now();
    if (state_ == AudioPlayerState::playing && lastLook_) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *lastLook_).count();
      positionUs_ += static_cast<std::int64_t>(static_cast<double>(elapsed) * rate_);
      if (positionUs_ >= durationMs_ * 1000) {
        positionUs_ = durationMs_ * 1000;
        state_ = AudioPlayerState::paused;
      }
    }
    lastLook_ = now;
  }

  mutable std::mutex mutex_;
  const std::int64_t durationMs_;
  // The simulation catches up with the clock whenever it is looked at, reads included.
  mutable std::int64_t positionUs_ = 0;
  float rate_ = 1;
  float volume_ = 1;
  mutable AudioPlayerState state_ = AudioPlayerState::paused;
  bool closed_ = false;
  bool timeUnknown_ = false;
  mutable std::optional<ClockInstant> lastLook_;
  std::vector<std::pair<std::int64_t, SeekCompletion>> seeks_;
  std::vector<float> playCalls_;
};

class FakeAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  std::unique_ptr<AudioPlayer> open(const std::filesystem::path& file) const override {
    std::int64_t durationMs = 0;
    try {
      auto audio = AudioFileReader::current().open(file);
      const double rate = audio->processingFormat().sampleRate;
      if (!(rate > 0)) return nullptr;
      durationMs = static_cast<std::int64_t>(static_cast<double>(audio->length()) / rate * 1000);
    } catch (const AudioFileError&) {
      return nullptr;
    }
    auto player = std::make_shared<FakeAudioPlayer>(durationMs);
    {
      std::lock_guard lock(mutex_);
      made_.push_back(player);
    }
    return std::make_unique<Handle>(player);
  }

  // The last player made; null before the first.
  std::shared_ptr<FakeAudioPlayer> last() const {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return made_.size();
  }

 private:
  // The player handed out; the factory keeps the simulation so a test can still look at
  // it after the code under test has let go.
  class Handle final : public AudioPlayer {
   public:
    explicit Handle(std::shared_ptr<FakeAudioPlayer> player) : player_(std::move(player)) {}
    void play(float rate) override { player_->play(rate); }
    void pause() override { player_->pause(); }
    void seek(std::int64_t ms, SeekCompletion completion) override { player_->seek(ms, std::move(completion)); }
    double currentTime() const override { return player_->currentTime(); }
    AudioPlayerState state() const override { return player_->state(); }
    void setVolume(float volume) override { player_->setVolume(volume); }
    void close() override { player_->close(); }

   private:
    std::shared_ptr<FakeAudioPlayer> player_;
  };

  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<FakeAudioPlayer>> made_;
};

}  // namespace vorn
