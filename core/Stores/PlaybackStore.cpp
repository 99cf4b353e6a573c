/*
 * Drives one play head from either an audio player or a counted clock. Every position change goes
 * through setCurrentMs, which looks up the utterance under it, while seek, pause and long
 * stretches of playback also hand the position to the host through commitPosition. play starts a
 * chain of delayed jobs in which each tick schedules the next, and a generation number tells a
 * running tick that its chain was cancelled. Slow work runs on background tasks that post their
 * results back to the main executor, where all shared state is touched.
 */
#include "Stores/PlaybackStore.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "Audio/AudioOutputRoute.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Audio/Waveform.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/SpanArithmetic.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/ThreadTraits.hpp"

namespace vorn {

std::shared_ptr<PlaybackStore> PlaybackStore::make(std::int64_t durationMs, std::int64_t startAtMs,
                                                   std::optional<std::filesystem::path> audioURL) {
  auto store = std::make_shared<PlaybackStore>(Private{}, durationMs);
  // Runs after make_shared because the seek and the waveform load call weak_from_this, which
  // yields an empty pointer inside a constructor.
  store->start(startAtMs, audioURL);
  return store;
}

PlaybackStore::PlaybackStore(Private, std::int64_t durationMs) : durationMs(durationMs) {}

PlaybackStore::~PlaybackStore() {
  if (tickTask_) tickTask_->cancel();
  if (!player_) return;
  if (SerialExecutor::main().isCurrent()) {
    player_->pause();
    player_->close();
  } else {
    // The player belongs to the main thread; a store let go elsewhere hands it over.
    std::shared_ptr<AudioPlayer> player(std::move(player_));
    SerialExecutor::main().post([player] {
      player->pause();
      player->close();
    });
  }
}

std::optional<std::pair<std::unique_ptr<AudioPlayer>, std::int64_t>> PlaybackStore::openPlayer(
    const std::filesystem::path& url) {
  std::int64_t lengthMs = 0;
  try {
    auto file = AudioFileReader::current().open(url);
    const double sampleRate = file->processingFormat().sampleRate;
    // Written as a negation so that a NaN rate is refused along with zero and negative ones,
    // before the division below.
    if (!(sampleRate > 0)) return std::nullopt;
    // Frames over rate gives seconds: 441000 frames at 44100 Hz become 10000 ms.
    lengthMs = static_cast<std::int64_t>(static_cast<double>(file->length()) / sampleRate * 1000);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto player = AudioPlayerFactory::current().open(url);
  if (!player) return std::nullopt;
  return std::make_pair(std::move(player), lengthMs);
}

void PlaybackStore::start(std::int64_t startAtMs, const std::optional<std::filesystem::path>& audioURL) {
  std::optional<std::pair<std::unique_ptr<AudioPlayer>, std::int64_t>> opened;
  if (audioURL) opened = openPlayer(*audioURL);
  if (opened) {
    player_ = std::move(opened->first);
    // The file's length must replace the given one before the seek below, which clamps against it.
    durationMs.set(opened->second);
    VornLog::playback.notice("player.ready", {{"durationMs", LogValue::ms(durationMs.value())},
                                              {"privateListening", LogValue::flag(AudioOutputRoute::isPrivateListening())}});
  } else {
    VornLog::playback.warning("player.silent", {{"hasURL", LogValue::flag(audioURL.has_value())}});
  }
  setCurrentMs(0);
  // No commit hook is set yet during make, so this only records the starting position as the last
  // committed one.
  seek(startAtMs);
  if (player_) loadWaveform(*audioURL);
}

void PlaybackStore::loadWaveform(const std::filesystem::path& url) {
  std::weak_ptr<PlaybackStore> weak = weak_from_this();
  waveformTask_ = DetachedTask<void>([weak, url] {
    ThreadTraits::lowerCurrentThreadPriority();
    std::vector<float> peaks = Waveform::extractPeaks(url);
    SerialExecutor::main().post([weak, peaks = std::move(peaks)]() mutable {
      if (auto store = weak.lock()) store->waveformPeaks.set(std::move(peaks));
    });
  });
}

void PlaybackStore::setCurrentMs(std::int64_t ms) {
  // Compared before the assignment overwrites the old value. An unchanged position skips the
  // lookup, which is why setUtteranceSpans runs it itself.
  const bool changed = ms != currentMs.value();
  currentMs.set(ms);
  if (changed) updateCurrentUtterance();
}

void PlaybackStore::setRate(double newRate) {
  rate.set(newRate);
  // Calling play on a paused player would start it, so while paused the rate is only stored and
  // play() passes it on later.
  if (isPlaying.value() && player_) player_->play(static_cast<float>(newRate));
}

void PlaybackStore::setVolume(double newVolume) {
  volume.set(newVolume);
  if (player_) player_->setVolume(static_cast<float>(newVolume));
}

void PlaybackStore::play() {
  if (isPlaying.value()) return;
  // A silent clock rewinds at the end too; otherwise its first tick would stop it again.
  if (currentMs.value() >= durationMs.value()) seek(0);
  if (player_) player_->play(static_cast<float>(rate.value()));
  isPlaying.set(true);
  startTick();
}

void PlaybackStore::pause() {
  isPlaying.set(false);
  if (player_) player_->pause();
  // When the tick itself calls pause at the end of the audio, this also stops that tick from
  // continuing its chain.
  cancelTick();
  commitPosition();
}

void PlaybackStore::togglePlay() {
  if (isPlaying.value()) {
    pause();
  } else {
    play();
  }
}

void PlaybackStore::seek(std::int64_t ms) {
  // The upper bound is applied first, so a negative length still gives 0.
  const std::int64_t clamped = std::max<std::int64_t>(std::min(ms, durationMs.value()), 0);
  setCurrentMs(clamped);
  if (player_) startPlayerSeek(clamped);
  commitPosition();
}

void PlaybackStore::startPlayerSeek(std::int64_t ms) {
  // A count rather than a flag, because a new seek can start before an earlier one reports back.
  // The completion's result is ignored: an unsuccessful seek must count down too, or tick() would
  // never read the player's time again.
  ++seekInFlight_;
  std::weak_ptr<PlaybackStore> weak = weak_from_this();
  player_->seek(ms, [weak](bool) {
    SerialExecutor::main().post([weak] {
      if (auto store = weak.lock()) --store->seekInFlight_;
    });
  });
}

void PlaybackStore::beginScrub() { isScrubbing.set(true); }

void PlaybackStore::scrub(std::int64_t ms) {
  setCurrentMs(std::max<std::int64_t>(std::min(ms, durationMs.value()), 0));
}

void PlaybackStore::endScrub() {
  // Without a scrub under way this does nothing, so a stray call neither seeks nor commits.
  if (!isScrubbing.value()) return;
  isScrubbing.set(false);
  seek(currentMs.value());
}

// Going back past the start is left to seek's clamp: skip(-15) at 10000 ms asks for -5000 and
// lands on 0.
void PlaybackStore::skip(std::int64_t seconds) { seek(currentMs.value() + seconds * 1000); }

void PlaybackStore::startTick() {
  cancelTick();
  // Read after cancelTick has raised it, so the new chain carries a number no earlier job holds.
  scheduleTick(tickGeneration_);
}

void PlaybackStore::cancelTick() {
  if (tickTask_) tickTask_->cancel();
  tickTask_.reset();
  // A tick already running (the one that pauses at the end) must not schedule another.
  ++tickGeneration_;
}

void PlaybackStore::scheduleTick(std::uint64_t generation) {
  std::weak_ptr<PlaybackStore> weak = weak_from_this();
  tickTask_ = SerialExecutor::main().postAfter(kTickInterval, [weak, generation] {
    auto store = weak.lock();
    if (!store || store->tickGeneration_ != generation) return;
    if (store->tick()) {
      store->scheduleTick(generation);
    } else if (store->tickGeneration_ == generation) {
      // Reached when tick() ended without pause(). After a pause the generation differs, and a
      // commit hook may already have called play(), whose new job must not be dropped here.
      store->tickTask_.reset();
    }
  });
}

bool PlaybackStore::tick() {
  if (!isPlaying.value()) return false;
  if (isScrubbing.value()) return true;  // the position belongs to the user's drag
  if (player_) {
    // While a seek is in flight the player's time is stale.
    if (seekInFlight_ == 0) {
      const double ms = player_->currentTime() * 1000;
      // Converting a NaN, an infinity or a value beyond the 64-bit range to an integer is
      // undefined, so such times leave the position as it was.
      if (std::isfinite(ms) && std::fabs(ms) < 9.2e18) setCurrentMs(static_cast<std::int64_t>(ms));
    }
    // A player that stops within the last 100 ms counts as finished: with a length of 60000, from
    // 59900 on. The position is set to the full length before pause() commits it, so the host
    // receives 0.
    if (player_->state() != AudioPlayerState::playing && currentMs.value() >= durationMs.value() - 100) {
      setCurrentMs(durationMs.value());
      pause();
      return false;
    }
  } else {
    // The silent clock counts 50 ms of audio per tick times the speed, whatever the real
    // time between ticks.
    const std::int64_t next = currentMs.value() + static_cast<std::int64_t>(rate.value() * 50);
    // The step is cut to whole milliseconds: 75 at speed 1.5, but 62 at 1.25.
    if (next >= durationMs.value()) {
      setCurrentMs(durationMs.value());
      pause();
      return false;
    }
    setCurrentMs(next);
  }
  // Measured in both directions, since the player's time may also fall behind the last commit.
  // After a commit at 2000, the next comes at 7000 or later.
  const std::int64_t moved = currentMs.value() - lastCommittedMs_;
  if (moved >= kCommitDistanceMs || moved <= -kCommitDistanceMs) commitPosition();
  return true;
}

void PlaybackStore::commitPosition() {
  // Recorded even without a hook, as tick() measures its distance from here. With a length of
  // 60000, 59499 is handed out as it is and 59500 becomes 0.
  lastCommittedMs_ = currentMs.value();
  if (!onPositionCommit) return;
  // A meeting heard to within its last half second starts from the beginning next time.
  const std::int64_t position = lastCommittedMs_ < durationMs.value() - 500 ? lastCommittedMs_ : 0;
  // The copy keeps the callable alive if the hook replaces onPositionCommit while it runs.
  auto hook = onPositionCommit;
  hook(position);
}

void PlaybackStore::setUtteranceSpans(std::vector<UtteranceSpan> spans) {
  utteranceSpans_ = std::move(spans);
  // The longest span bounds how far back updateCurrentUtterance must search, so it is worked out
  // anew with each list.
  maxSpanMs_ = 0;
  for (std::size_t i = 0; i < utteranceSpans_.size(); ++i) {
    const std::int64_t length = SpanArithmetic::clampedLength(utteranceSpans_[i].startMs, utteranceSpans_[i].endMs);
    maxSpanMs_ = i == 0 ? length : std::max(maxSpanMs_, length);
  }
  updateCurrentUtterance();
}

void PlaybackStore::updateCurrentUtterance() {
  const std::int64_t t = currentMs.value();
  // The last span starting at or before t; only spans at most maxSpanMs back can reach t.
  auto after = std::upper_bound(utteranceSpans_.begin(), utteranceSpans_.end(), t,
                                [](std::int64_t value, const UtteranceSpan& span) { return value < span.startMs; });
  std::optional<UUID> found;
  // Walks back from the latest start, so of overlapping spans the one starting last wins. With
  // spans 0 to 10000 and 2000 to 3000 and t at 5000, the second has ended and the first is found.
  // Once a start plus the longest length is at or before t, all earlier starts fall short as well.
  for (auto it = after; it != utteranceSpans_.begin();) {
    --it;
    if (SpanArithmetic::add(it->startMs, maxSpanMs_) <= t) break;
    if (t < it->endMs) {
      found = it->id;
      break;
    }
  }
  if (found != currentUtteranceID.value()) currentUtteranceID.set(found);
}

void PlaybackStore::adjustVolume(double step) {
  double next = volume.value() + step;
  // The negated test also turns a NaN into 0.
  if (!(next > 0)) {
    next = 0;
  } else if (next > 1) {
    next = 1;
  }
  setVolume(next);
}

void PlaybackStore::toggleMute() {
  if (volume.value() > 0) {
    // Saved before setVolume(0) overwrites it. A volume lowered to 0 by other means is not saved,
    // so unmuting then restores the value from the last mute, or 1.0.
    volumeBeforeMute_ = volume.value();
    setVolume(0);
  } else {
    setVolume(volumeBeforeMute_ > 0 ? volumeBeforeMute_ : 1.0);
  }
}

void PlaybackStore::attachAudioWhenReady(const std::filesystem::path& sessionAudioDir,
                                         const std::filesystem::path& playbackURL) {
  if (player_) return;
  std::weak_ptr<PlaybackStore> weak = weak_from_this();
  // Read on the calling thread and carried along, so the job posted back can log under the same
  // meeting.
  const std::optional<UUID> meeting = VornLog::meetingID();
  attachTask_ = DetachedTask<void>([weak, sessionAudioDir, playbackURL, meeting] {
    bool mixedDown = true;
    try {
      PlaybackMixdown::ensurePlaybackFileSerialized(sessionAudioDir);
    } catch (...) {
      // The mixdown's error only decides whether there is a file to attach.
      mixedDown = false;
    }
    SerialExecutor::main().post([weak, playbackURL, meeting, mixedDown] {
      VornLog::MeetingScope scope(meeting);
      if (!mixedDown) {
        VornLog::playback.warning("attach.failed", {{"mixdown", LogValue::flag(false)}});
        return;
      }
      if (auto store = weak.lock()) {
        store->finishAttach(playbackURL);
      } else {
        VornLog::playback.warning("attach.failed", {{"mixdown", LogValue::flag(true)}});
      }
    });
  });
}

void PlaybackStore::finishAttach(const std::filesystem::path& playbackURL) {
  std::optional<std::pair<std::unique_ptr<AudioPlayer>, std::int64_t>> opened;
  // Checked again because an earlier attach may have given the store a player while this mixdown
  // ran.
  if (!player_) opened = openPlayer(playbackURL);
  if (!opened) {
    VornLog::playback.warning("attach.failed", {{"mixdown", LogValue::flag(true)}});
    return;
  }
  player_ = std::move(opened->first);
  // Volume changes made while there was no player reached only the published value, so the new
  // player is given it here.
  player_->setVolume(static_cast<float>(volume.value()));
  durationMs.set(opened->second);
  VornLog::playback.notice("attach.done", {{"durationMs", LogValue::ms(durationMs.value())},
                                           {"privateListening", LogValue::flag(AudioOutputRoute::isPrivateListening())}});
  loadWaveform(playbackURL);
  // The silent clock's position carries over, unclamped to the new length and uncommitted.
  startPlayerSeek(currentMs.value());
  // The tick chain is already running and needs no restart; its next tick finds the player and
  // waits for the seek above before reading its time.
  if (isPlaying.value()) player_->play(static_cast<float>(rate.value()));
}

std::vector<float> PlaybackStore::computePeaks(const std::filesystem::path& url) { return Waveform::computePeaks(url); }

std::vector<float> PlaybackStore::extractPeaks(const std::filesystem::path& url) { return Waveform::extractPeaks(url); }

}  // namespace vorn
