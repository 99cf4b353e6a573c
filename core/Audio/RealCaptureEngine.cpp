#include "Audio/RealCaptureEngine.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "Audio/AudioOutputRoute.hpp"
#include "Audio/CaptureEngineState.hpp"
#include "Audio/Manifest.hpp"
#include "Engines/CaptureError.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Date.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/UUID.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/HostClock.hpp"
#include "Services/Prefs.hpp"

namespace vorn {

namespace {

constexpr double kSegmentSeconds = 30;
constexpr double kFlushSeconds = 5;

std::optional<ProcessTapRecorder::Mode> systemTrackMode(const CaptureSourceKind& source) {
  if (const auto* app = source.as<CaptureSourceKind::microphoneAndApp>()) {
    return ProcessTapRecorder::Mode::processGroup{app->bundleID};
  }
  if (source.is<CaptureSourceKind::microphoneAndSystem>()) return ProcessTapRecorder::Mode::systemWideExcludingSelf{};
  return std::nullopt;
}

// What the user is told when the system track did not start.
CaptureDegradation degradationFor(const std::exception& error) {
  using TapError = ProcessTapRecorder::TapError;
  if (const auto* tapError = dynamic_cast<const TapError*>(&error)) {
    if (const auto* missing = tapError->as<TapError::noMatchingProcess>()) {
      return {VornCoreL10n::string("%@ isn't producing audio yet — recording microphone only for now", {missing->name}),
              false};
    }
    if (const auto* status = tapError->as<TapError::osStatus>();
        status && status->step.find("CreateProcessTap") != std::string::npos) {
      return {VornCoreL10n::string("System audio recording not authorized — recording microphone only"), true};
    }
  }
  return {VornCoreL10n::string("System audio track failed to start — recording microphone only"), false};
}

}  // namespace

RealCaptureEngine::RealCaptureEngine(std::optional<bool> echoCancellation)
    : state_(std::make_shared<State>(echoCancellation)) {}

RealCaptureEngine::~RealCaptureEngine() {
  // The drain task holds the state weakly: once cancelled (or once the state is gone) it
  // ends at its next wake-up.
  std::lock_guard lock(state_->mutex);
  state_->drainTask.cancel();
}

void RealCaptureEngine::start(const CaptureSourceKind& source) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    // A start asked while the last session stops begins once that stop is over.
    s.stopped.wait(lock, [&] { return !s.stopping; });
    if (s.sessionDirectory || s.starting) return;
    s.starting = true;
  }
  struct Starting {
    State& s;
    ~Starting() {
      std::lock_guard lock(s.mutex);
      s.starting = false;
    }
  } starting{s};

  if (!MicRecorder::requestPermission()) {
    VornLog::capture.error("start.permission-denied");
    throw CaptureError::microphonePermissionDenied();
  }

  // Echo cancellation only where the microphone can hear the other side: not for the
  // microphone alone, not while the output is private, not against the user's choice.
  const bool preference = Prefs::echoCancel();
  const bool privateListening = AudioOutputRoute::isPrivateListening();
  const bool echoCancellation = s.echoCancellationOverride.value_or(
      preference && !privateListening && !source.is<CaptureSourceKind::microphoneOnly>());

  // The system track and the microphone start together, neither waiting for the other:
  // the call's first seconds are in both tracks however long the sound server takes to
  // open either.
  const std::optional<ProcessTapRecorder::Mode> mode = systemTrackMode(source);
  std::unique_ptr<ProcessTapRecorder> tap;
  std::exception_ptr tapFailure;
  const auto startTap = [mode] {
    auto recorder = std::make_unique<ProcessTapRecorder>();
    recorder->start(*mode);
    return recorder;
  };
  DetachedTask<std::unique_ptr<ProcessTapRecorder>> tapStart;
  if (mode) {
    try {
      tapStart = DetachedTask<std::unique_ptr<ProcessTapRecorder>>(startTap);
    } catch (const std::system_error&) {
      // No thread to start it on: it starts here, before the microphone.
      try {
        tap = startTap();
      } catch (...) {
        tapFailure = std::current_exception();
      }
    }
  }

  std::unique_ptr<MicRecorder> mic;
  try {
    mic = MicRecorder::startLive(echoCancellation);
  } catch (const std::exception& error) {
    VornLog::capture.error("start.mic-failed",
                           {{"error", LogValue::error(error)}, {"aec", LogValue::flag(echoCancellation)}});
    // Nothing the tap holds will be kept: it ends at once, and the failure is told now.
    if (!tapStart.isEmpty()) {
      try {
        tapStart.value().reset();
      } catch (...) {
      }
    }
    tap.reset();
    throw;
  }
  if (!tapStart.isEmpty()) {
    try {
      tap = tapStart.value();
    } catch (...) {
      tapFailure = std::current_exception();
    }
  }
  std::optional<CaptureDegradation> systemTrackFailure;
  if (tapFailure) {
    try {
      std::rethrow_exception(tapFailure);
    } catch (const std::exception& error) {
      systemTrackFailure = degradationFor(error);
      // Every failure is tried again while the session runs (below).
      VornLog::capture.warning("systrack.degraded", {{"error", LogValue::error(error)},
                                                     {"willRetry", LogValue::flag(true)},
                                                     {"permission", LogValue::flag(systemTrackFailure->isPermission)}});
    } catch (...) {
      systemTrackFailure = degradationFor(std::runtime_error("unknown"));
    }
  }

  const std::filesystem::path audio = VornPaths::sessionsRoot() / UUID::random().uuidString() / "audio";
  std::unique_ptr<SegmentedTrackWriter> micWriter;
  std::unique_ptr<SegmentedTrackWriter> sysWriter;
  try {
    FileIO::current().createDirectories(audio);
    micWriter = std::make_unique<SegmentedTrackWriter>(audio, "mic", mic->sampleRate(), kSegmentSeconds, kFlushSeconds);
    if (tap) {
      sysWriter = std::make_unique<SegmentedTrackWriter>(audio, "sys", tap->sampleRate(), kSegmentSeconds, kFlushSeconds);
    }
  } catch (const std::exception& error) {
    mic->stop();
    mic.reset();
    tap.reset();
    VornLog::capture.error("start.session-dir-failed", {{"error", LogValue::error(error)}});
    throw;
  }

  std::lock_guard lock(s.mutex);
  s.mic = std::move(mic);
  s.tap = std::move(tap);
  s.micWriter = std::move(micWriter);
  s.sysWriter = std::move(sysWriter);
  s.sessionDirectory = audio;
  s.appendLineLocked(
      Manifest::captureLine(logTagValue(source), echoCancellation, AudioOutputRoute::isPrivateListening()));

  s.paused = false;
  s.mutedTracks.clear();
  s.drainsSinceTapRetry = 0;
  s.tapRetryAt.reset();
  s.tapRetryFailures = 0;
  s.lastTapRetryFailure.clear();
  s.tapStarting = false;
  s.micWriteGate = {};
  s.sysWriteGate = {};
  s.overrunWarned = false;
  s.streamsMissing.clear();
  s.echoCancellation = echoCancellation;
  s.sysMode = s.tap ? mode : std::nullopt;
  s.pendingTapMode = s.tap ? std::nullopt : mode;
  if (tapFailure) {
    try {
      std::rethrow_exception(tapFailure);
    } catch (const std::exception& error) {
      s.scheduleTapRetryLocked(error, true);
    } catch (...) {
    }
  }
  s.micLink = {};
  s.sysLink = {};
  s.reconnectAttempts = 0;
  s.nextReconnect.reset();
  s.outagePublished = false;
  s.pausedSpans.clear();

  s.captureInterval = VornLog::capture.beginInterval("capture");
  VornLog::capture.notice("start",
                          {{"source", LogValue::tag(source)},
                           {"aec", LogValue::flag(echoCancellation)},
                           {"sysTrack", LogValue::flag(s.tap != nullptr)}},
                          std::nullopt, true);
  s.lastInfo = SessionInfo{audio, true, s.tap != nullptr, systemTrackFailure};
  ++s.session;
  startDrainLoop();
}

void RealCaptureEngine::startDrainLoop() {
  // Called with the state's mutex held. The task inherits the caller's meeting, so its
  // passes log under it.
  state_->drainTask = DetachedTask<void>([weak = std::weak_ptr<State>(state_), session = state_->session] {
    for (;;) {
      try {
        sleepFor(kDrainInterval);
      } catch (const CancellationError&) {
        return;  // stopped: stop makes the last passes itself
      }
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;  // the engine is gone, and so is its loop
      std::lock_guard lock(state->mutex);
      if (state->session != session || !state->sessionDirectory || state->stopping) return;
      state->passLocked(true);
    }
  });
}

void RealCaptureEngine::drainOnce() {
  std::lock_guard lock(state_->mutex);
  if (!state_->stopping) state_->passLocked(true);
}

// Pause, resume and mute are moments on the host clock, kept and returned at once: each
// track's audio falls on its side of them by where it was played, as late as it may reach
// the drain (an application's tap hands its audio over up to seconds late). The segment
// before a pause is sealed once the track's audio has reached the pause.

void RealCaptureEngine::pause() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return;
  const std::uint64_t now = HostClock::current().now();
  if (s.sessionDirectory && !s.paused) s.pausedSpans.emplace_back(now, 0);
  s.paused = true;
  s.appendLineLocked(Manifest::eventLine("pause", Date::now().timeIntervalSince1970(), now));
}

void RealCaptureEngine::resume() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.stopping) return;
  const std::uint64_t now = HostClock::current().now();
  s.appendLineLocked(Manifest::eventLine("resume", Date::now().timeIntervalSince1970(), now));
  if (!s.pausedSpans.empty() && s.pausedSpans.back().second == 0) s.pausedSpans.back().second = now;
  s.paused = false;
}

void RealCaptureEngine::setMuted(LiveTrack track, bool muted) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.sessionDirectory || s.stopping || s.mutedTracks.contains(track) == muted) return;
  auto& spans = (track == LiveTrack::microphone ? s.micLink : s.sysLink).mutedSpans;
  const std::uint64_t now = HostClock::current().now();
  if (muted) {
    spans.emplace_back(now, 0);
    s.mutedTracks.insert(track);
    s.appendEventLocked("mute-" + std::string(rawValue(track)));
  } else {
    if (!spans.empty() && spans.back().second == 0) spans.back().second = now;
    s.mutedTracks.erase(track);
    s.appendEventLocked("unmute-" + std::string(rawValue(track)));
  }
}

namespace {

// Stops `tap` after the last of what the server holds of it, which may take seconds; each
// wait empties the rings into the tracks. Called without the engine's lock: each wait
// takes it.
void stopTap(RealCaptureEngine::State& s, ProcessTapRecorder& tap) {
  tap.stop([&s] {
    std::lock_guard relock(s.mutex);
    s.drainWhileStoppingLocked();
  });
}

// The stop's steps up to its log line, with `lock` held on entry and on return: the taps
// hand over what played before the stop (the lock let go meanwhile), and everything the
// rings hold is written and sealed.
void endSession(RealCaptureEngine::State& s, std::unique_lock<std::mutex>& lock) {
  // The stop holds from the moment it is asked: the session takes no more changes, its
  // subscribers are the ones taken until now, and the microphone stops.
  s.closeSubscribersLocked();
  s.drainTask.cancel();
  s.drainTask = {};
  if (s.mic) s.mic->stop();
  // The taps hand over what played before now, which may take seconds; meanwhile the
  // engine's lock is free and each wait empties the rings into the tracks as it goes. A
  // lost tap still stopping goes on at the same time: the session's tap joins the track
  // once it is done.
  const DetachedTask<void> retiring = s.retiringTask;
  ProcessTapRecorder* tap = s.tap.get();
  lock.unlock();
  if (tap) stopTap(s, *tap);
  retiring.wait();
  lock.lock();
  // Everything the rings still hold, however much, is written before the seal, after
  // the best anchor known for a track whose timed one has not come; then the silence
  // that stands for what they refused, so each track is as long as what was captured.
  s.flushLocked();
  s.writeOwedSilenceLocked();
  s.sealWritersLocked();
  const std::uint64_t micOverruns = s.mic ? s.mic->context().overruns() : 0;
  const std::uint64_t sysOverruns = s.tap ? s.tap->context().overruns() : 0;
  VornLog::capture.notice("stop",
                          {{"sysTrack", LogValue::flag(s.tap != nullptr)},
                           {"micOverruns", LogValue::count(static_cast<std::int64_t>(micOverruns))},
                           {"sysOverruns", LogValue::count(static_cast<std::int64_t>(sysOverruns))},
                           {"started", LogValue::flag(s.sessionDirectory.has_value())}},
                          std::nullopt, true);
}

// One step of a stop that met a fault: one that fails in turn leaves the next to run.
template <class Step>
void attempt(Step&& step) {
  try {
    step();
  } catch (...) {
  }
}

// The rest of a stop that met `fault` on its way, with `lock` held on return: the session
// still ends as a stop ends it, with the last audio of its tracks. A tap whose stop failed
// is released all the same, so what its ring holds and owes is all there is.
void endSessionAfterFault(RealCaptureEngine::State& s, std::unique_lock<std::mutex>& lock,
                          const std::exception_ptr& fault) {
  if (!lock.owns_lock()) lock.lock();
  attempt([&] { VornLog::capture.fault("stop.failed", {{"error", LogValue::error(fault)}}); });
  // A fault before the tap's turn leaves it running: it still hands over what played
  // before the stop, as the stop would have had it. A tap whose stop was tried is
  // released, failed or not, and is not stopped again. A lost tap still handing over its
  // last audio goes on into this session's track, and the stop waits for it as it would
  // have: none of it reaches the next recording.
  ProcessTapRecorder* tap = s.tap && s.tap->isRunning() ? s.tap.get() : nullptr;
  const DetachedTask<void> retiring = s.retiringTask;
  lock.unlock();
  if (tap) attempt([&] { stopTap(s, *tap); });
  attempt([&] { retiring.wait(); });
  lock.lock();
  attempt([&] {
    if (!s.retiring) return;
    const std::shared_ptr<ProcessTapRecorder> recorder = s.retiring->recorder;
    s.retireLocked(*recorder);
  });
  attempt([&] { s.flushLocked(); });
  // What a flush cut short left: its steps that log come before its draining.
  attempt([&] { s.drainWhileStoppingLocked(); });
  attempt([&] { s.writeOwedSilenceLocked(); });
  attempt([&] { s.sealWritersLocked(); });
}

}  // namespace

std::optional<std::filesystem::path> RealCaptureEngine::stop() {
  State& s = *state_;
  // The recorders end once the lock is let go, after everything below: a tap's end waits
  // for its threads.
  std::unique_ptr<MicRecorder> mic;
  std::unique_ptr<ProcessTapRecorder> tap;
  std::optional<std::filesystem::path> result;
  std::unique_lock lock(s.mutex);
  s.stopped.wait(lock, [&] { return !s.stopping; });
  s.stopping = true;
  // However the stop goes, it ends: the next start or stop waits for this.
  struct Stopped {
    State& s;
    std::unique_lock<std::mutex>& lock;
    ~Stopped() {
      if (!lock.owns_lock()) lock.lock();
      s.stopping = false;
      lock.unlock();
      s.stopped.notify_all();
    }
  } stopped{s, lock};
  // Whatever fails on the way, the stop ends: what the tracks captured is written and
  // sealed, the session is over, its streams finish and the engine takes the next start.
  // The fault is logged.
  try {
    endSession(s, lock);
  } catch (...) {
    endSessionAfterFault(s, lock, std::current_exception());
  }
  if (s.captureInterval) s.captureInterval->end();
  s.captureInterval.reset();
  result = std::move(s.sessionDirectory);
  s.sessionDirectory.reset();
  mic = std::move(s.mic);
  tap = std::move(s.tap);
  s.micWriter.reset();
  s.sysWriter.reset();
  s.pendingTapMode.reset();
  s.retiring.reset();
  s.retiringTask = {};
  const auto levels = std::exchange(s.levelsThrough, CaptureSubscribers<CaptureLevels>::kEveryone);
  const auto live = std::exchange(s.liveThrough, CaptureSubscribers<LiveAudioChunk>::kEveryone);
  const auto degradations =
      std::exchange(s.degradationsThrough, CaptureSubscribers<std::optional<CaptureDegradation>>::kEveryone);
  // Only the stopped session's streams end: one taken since the stop was asked is the
  // next session's.
  s.levelSubscribers.finish(levels);
  s.liveSubscribers.finish(live);
  s.degradationSubscribers.finish(degradations);
  return result;
}

std::optional<CaptureDegradation> RealCaptureEngine::startDegradation() {
  std::lock_guard lock(state_->mutex);
  return state_->lastInfo ? state_->lastInfo->systemTrackFailure : std::nullopt;
}

std::optional<std::filesystem::path> RealCaptureEngine::audioFolder() {
  std::lock_guard lock(state_->mutex);
  return state_->sessionDirectory;
}

std::optional<RealCaptureEngine::SessionInfo> RealCaptureEngine::sessionInfo() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastInfo;
}

AsyncStream<CaptureLevels> RealCaptureEngine::levels() { return state_->levelSubscribers.subscribe(); }

AsyncStream<LiveAudioChunk> RealCaptureEngine::liveAudio() { return state_->liveSubscribers.subscribe(); }

AsyncStream<std::optional<CaptureDegradation>> RealCaptureEngine::degradations() {
  return state_->degradationSubscribers.subscribe();
}

}  // namespace vorn
