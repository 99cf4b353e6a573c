#pragma once
// The player of one opened meeting: a main-thread store whose published state the views
// observe (position, playing, speed, volume, length, waveform, scrubbing, the utterance
// under the play head) and whose operations they call. It plays the meeting's listening
// file through an AudioPlayer; without playable audio (demonstration data, audio cleaned
// up, listening file not built yet) it runs as a silent clock that moves the position at
// the chosen speed, so the transcript still follows. attachAudioWhenReady builds and
// attaches the listening file later.
//
// Made with make() on the main thread (SerialExecutor::main()) and used only there. Every
// task of the store holds it weakly: the tick (a chain of delayed main-thread jobs), the
// waveform load and the attach (droppable background tasks that hand their result to the
// main thread), and the player's seek completions. Releasing the store tears the player
// down on the main thread. Published fields are Observables: observe them; change
// currentMs, rate and volume only through their setters, which carry the reactions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/UUID.hpp"
#include "Platform/AudioPlayer.hpp"

namespace vorn {

class PlaybackStore : public std::enable_shared_from_this<PlaybackStore> {
  struct Private {};

 public:
  struct UtteranceSpan {
    UUID id;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;  // exclusive
    friend bool operator==(const UtteranceSpan&, const UtteranceSpan&) = default;
  };

  // The speeds the views offer, fastest first.
  static constexpr std::array<double, 7> availableRates{3.0, 2.5, 2.0, 1.5, 1.25, 1.0, 0.75};
  static constexpr std::chrono::milliseconds kTickInterval{50};
  // How far the play head moves during playback before its position is handed out again.
  static constexpr std::int64_t kCommitDistanceMs = 5000;

  // A store on `audioURL` when it opens as audio (its length then comes from the file),
  // else a silent clock of `durationMs`; the play head starts at `startAtMs`, clamped.
  static std::shared_ptr<PlaybackStore> make(std::int64_t durationMs, std::int64_t startAtMs,
                                             std::optional<std::filesystem::path> audioURL);
  PlaybackStore(Private, std::int64_t durationMs);
  ~PlaybackStore();
  PlaybackStore(const PlaybackStore&) = delete;
  PlaybackStore& operator=(const PlaybackStore&) = delete;

  // Published state.
  Observable<std::int64_t> currentMs{0};  // ms from the start of the audio
  Observable<bool> isPlaying{false};      // also while the silent clock runs
  Observable<double> rate{1.0};
  Observable<double> volume{1.0};  // 0 to 1
  Observable<std::int64_t> durationMs{0};
  Observable<std::vector<float>> waveformPeaks;
  Observable<bool> isScrubbing{false};
  Observable<std::optional<UUID>> currentUtteranceID;

  // Set by the host after construction: receives the positions worth remembering (0 for a
  // meeting heard to within its last half second). Main thread.
  std::function<void(std::int64_t)> onPositionCommit;

  // Assignments with their reactions: a new position recomputes the current utterance; a
  // new rate reaches a playing player at once; a new volume reaches the player.
  void setCurrentMs(std::int64_t ms);
  void setRate(double newRate);
  void setVolume(double newVolume);

  bool hasRealAudio() const { return player_ != nullptr; }
  // Player seeks started and not yet reported finished.
  int seekInFlight() const { return seekInFlight_; }
  std::int64_t lastCommittedMs() const { return lastCommittedMs_; }
  const std::vector<UtteranceSpan>& utteranceSpans() const { return utteranceSpans_; }
  std::int64_t maxSpanMs() const { return maxSpanMs_; }
  double volumeBeforeMute() const { return volumeBeforeMute_; }
  // Whether the 50 ms tick is scheduled.
  bool isTicking() const { return tickTask_.has_value(); }

  void play();
  void pause();
  void togglePlay();
  // Moves the play head (clamped to 0 ... durationMs) and the player, then commits.
  void seek(std::int64_t ms);
  void beginScrub();
  // Moves the published play head only (clamped); no player, no commit.
  void scrub(std::int64_t ms);
  void endScrub();
  void skip(std::int64_t seconds);
  // Spans in ascending order of startMs.
  void setUtteranceSpans(std::vector<UtteranceSpan> spans);
  void adjustVolume(double step);
  void toggleMute();

  // Builds the listening file of `sessionAudioDir` unless it exists (through the shared
  // mixdown gate) and attaches `playbackURL` to a store that has no player yet. Returns at
  // once.
  void attachAudioWhenReady(const std::filesystem::path& sessionAudioDir, const std::filesystem::path& playbackURL);

  // The waveform of an audio file (see Waveform.hpp). Blocking; any thread.
  static std::vector<float> computePeaks(const std::filesystem::path& url);
  static std::vector<float> extractPeaks(const std::filesystem::path& url);

 private:
  void start(std::int64_t startAtMs, const std::optional<std::filesystem::path>& audioURL);
  // The player on `url` and the file's length in ms; none when it does not open.
  static std::optional<std::pair<std::unique_ptr<AudioPlayer>, std::int64_t>> openPlayer(
      const std::filesystem::path& url);
  void loadWaveform(const std::filesystem::path& url);
  void startPlayerSeek(std::int64_t ms);
  void startTick();
  void cancelTick();
  void scheduleTick(std::uint64_t generation);
  // One tick; false when the tick chain ends.
  bool tick();
  void commitPosition();
  void updateCurrentUtterance();
  void finishAttach(const std::filesystem::path& playbackURL);

  std::unique_ptr<AudioPlayer> player_;
  std::optional<ScheduledJob> tickTask_;
  std::uint64_t tickGeneration_ = 0;
  double volumeBeforeMute_ = 1.0;
  int seekInFlight_ = 0;
  std::int64_t lastCommittedMs_ = 0;
  std::vector<UtteranceSpan> utteranceSpans_;
  std::int64_t maxSpanMs_ = 0;
  DetachedTask<void> waveformTask_;
  DetachedTask<void> attachTask_;
};

}  // namespace vorn
