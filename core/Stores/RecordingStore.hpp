#pragma once
// The recording store: one recording at a time, from the start through the capture engine
// to the queued transcription of what was recorded, with elapsed time, input levels, live
// captions and the meetings that detection reports.
//
//   auto store = RecordingStore::make(capture, inference, liveEngines, micPermission,
//                                     voiceprints, autoStopOnLeave, muteSync, muteAtStart);
//   store->startDetection(detection, meetings);
//   store->onTranscriptReady = ...;            // hooks, set by the host
//   auto id = store->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, meetings);
//   ...
//   store->stop(meetings);                     // kept: its transcription is queued
//
// Thread: the main thread (SerialExecutor::main()) for every member, published value and
// hook. Slow work runs on DetachedTasks that block on the engines off the main thread
// and hand each change of the store to the main executor; they hold the store weakly and
// look again after every wait, so releasing the store cancels nothing and waits for
// nothing: a transcription under way still brings its meeting to its end state (without
// calling any hook). The elapsed tick is a one-second chain of delayed jobs on the main
// executor. Pause, resume and mute reach the capture engine one at a time, in the order
// they were asked for.
//
// Meetings change only through the MeetingStore handed to each call, which the tasks hold
// strongly. One transcription runs at a time: a recording that starts makes a running one
// give way (its meeting waits, and resumes first in first out once nothing records or
// transcribes); the recording just stopped goes first.
//
// Texts shown to the user are localized (the English text is the key); log events are in
// the categories "recording", "live" and "playback".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Engines/CaptureEngine.hpp"
#include "Engines/CaptureValues.hpp"
#include "Engines/DetectionEngine.hpp"
#include "Engines/Detection/MeetingMuteSyncGate.hpp"
#include "Engines/InferenceEngine.hpp"
#include "Engines/LiveTranscriptionEngine.hpp"
#include "Engines/PermissionState.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Date.hpp"
#include "Infra/UUID.hpp"
#include "Models/Meeting.hpp"
#include "Models/MeetingSource.hpp"
#include "Models/TranscriptionLanguage.hpp"
#include "Models/Voiceprint.hpp"
#include "Stores/MeetingStore.hpp"

namespace vorn {

// Where the recording stands.
struct RecordingPhase {
  // No recording runs; a meeting of `source` was detected and is offered for recording.
  struct detected {
    MeetingSource source = MeetingSource::manual;
    friend bool operator==(const detected&, const detected&) = default;
  };
  // A recording runs, capturing unless paused.
  struct recording {
    bool paused = false;
    friend bool operator==(const recording&, const recording&) = default;
  };
  // No recording runs and nothing is offered.
  struct idle {
    friend bool operator==(const idle&, const idle&) = default;
  };

  using Case = std::variant<detected, recording, idle>;
  Case value = idle{};

  RecordingPhase() = default;
  template <class C>
    requires(std::is_constructible_v<Case, C&&> && !std::is_same_v<std::remove_cvref_t<C>, RecordingPhase>)
  RecordingPhase(C&& c) : value(std::forward<C>(c)) {}

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  friend bool operator==(const RecordingPhase&, const RecordingPhase&) = default;
};

// One finished live-caption line. Times as the live engine reports them.
struct LiveUtterance {
  UUID id;
  LiveTrack track = LiveTrack::microphone;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
  friend bool operator==(const LiveUtterance&, const LiveUtterance&) = default;
};

// The caption of one track still being recognised.
struct LivePartial {
  std::int64_t startMs = 0;
  std::string text;
  friend bool operator==(const LivePartial&, const LivePartial&) = default;
};

enum class LiveCaptionsState {
  running,       // a live session is fed
  off,           // switched off by the preference, or not started yet
  modelMissing,  // wanted, but no live engine is installed or it could make no session
};

// A failed start, shown to the user until dismissed or the next start.
struct CaptureStartFailure {
  UUID id = UUID::random();
  std::string message;  // localized
  bool isPermission = false;  // microphone access was denied
  // The meeting made for the attempt and deleted again; none when no meeting was made.
  std::optional<UUID> rolledBackMeetingID;

  CaptureStartFailure(std::string message, bool isPermission, std::optional<UUID> rolledBackMeetingID)
      : message(std::move(message)), isPermission(isPermission), rolledBackMeetingID(rolledBackMeetingID) {}
  friend bool operator==(const CaptureStartFailure&, const CaptureStartFailure&) = default;
};

// A recording too short to keep: its meeting was deleted.
struct ShortRecordingDiscard {
  UUID id = UUID::random();
  UUID discardedMeetingID;
  friend bool operator==(const ShortRecordingDiscard&, const ShortRecordingDiscard&) = default;
};

namespace RecordingDiscardPolicy {
// A take of fewer than 3 recorded seconds is thrown away at once.
inline bool immediately(std::int64_t durationSeconds) { return durationSeconds < 3; }
}  // namespace RecordingDiscardPolicy

class RecordingStore : public std::enable_shared_from_this<RecordingStore> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Asked each time live captions start; null when no live engine is installed.
  using LiveEngineProvider = std::function<std::shared_ptr<LiveTranscriptionEngine>()>;
  using VoiceprintsProvider = std::function<std::vector<Voiceprint>()>;
  using Switch = std::function<bool()>;
  // Builds (or finds) the listening file of an audio folder; throws when it cannot.
  using Mixdown = std::function<std::filesystem::path(const std::filesystem::path&)>;

  // Starts nothing. No argument has a default: the host chooses every engine and switch.
  static std::shared_ptr<RecordingStore> make(std::shared_ptr<CaptureEngine> capture,
                                              std::shared_ptr<InferenceEngine> inference,
                                              LiveEngineProvider liveEngine, MicrophonePermissionGate micPermission,
                                              VoiceprintsProvider voiceprintsProvider, Switch autoStopOnLeave,
                                              MeetingMuteSyncGate muteSync, Switch muteMicOnMeetingStart);
  RecordingStore(Passkey, std::shared_ptr<CaptureEngine> capture, std::shared_ptr<InferenceEngine> inference,
                 LiveEngineProvider liveEngine, MicrophonePermissionGate micPermission,
                 VoiceprintsProvider voiceprintsProvider, Switch autoStopOnLeave, MeetingMuteSyncGate muteSync,
                 Switch muteMicOnMeetingStart);
  // Ends the reading of detection: it serves this store alone, and would otherwise keep
  // the system polled until its next event. Work on recordings goes on to its end.
  ~RecordingStore();
  RecordingStore(const RecordingStore&) = delete;
  RecordingStore& operator=(const RecordingStore&) = delete;

  // Published state ------------------------------------------------------------------
  // Observe these; only the store sets them, except startFailure and shortDiscard, which
  // the interface clears when the user dismisses them.

  Observable<RecordingPhase> phase;
  // Whole seconds recorded, pauses not counted; kept after a stop until the next start.
  Observable<std::int64_t> elapsedSeconds{0};
  // Set only when the value changes; zero while paused and after a stop.
  Observable<CaptureLevels> levels;
  Observable<std::optional<CaptureSourceKind>> activeSource;
  Observable<std::optional<UUID>> activeMeetingID;
  Observable<bool> isSharing{false};
  Observable<bool> micMuted{false};
  Observable<bool> systemMuted{false};
  // Ordered by start; lines of both tracks in one list.
  Observable<std::vector<LiveUtterance>> liveUtterances;
  Observable<std::map<LiveTrack, LivePartial>> livePartials;
  Observable<LiveCaptionsState> liveCaptionsState{LiveCaptionsState::off};
  Observable<std::optional<CaptureStartFailure>> startFailure;
  Observable<std::optional<CaptureDegradation>> systemTrackNotice;
  Observable<std::optional<ShortRecordingDiscard>> shortDiscard;

  // Hooks and injections, set by the host on the main thread; each is read when used ---

  // A meeting's new transcript was saved.
  std::function<void(const UUID&)> onTranscriptReady;
  // A transcription ended in any way, a short take was discarded, or a start rolled back.
  std::function<void()> onTranscriptionSettled;
  // The recognition context (hot words) of a meeting; "" when unset.
  std::function<std::string(const UUID&)> asrContextProvider;
  // The web-meeting platform behind a browser source; BrowserPlatformHint::detect.
  std::function<std::optional<std::string>(MeetingSource)> platformHintProvider;
  // The wall clock of meeting dates and of the join prompt's throttle; Date::now.
  std::function<Date()> wallClock;
  // The listening-file mixdown; PlaybackMixdown::ensurePlaybackFileSerialized.
  Mixdown mixdown;

  // Reads --------------------------------------------------------------------------------

  bool isRecording() const { return phase.value().is<RecordingPhase::recording>(); }
  // The platform hint taken when the current meeting was detected.
  const std::optional<std::string>& detectedPlatformHint() const { return detectedPlatformHint_; }
  // The hint for a browser source when one was taken, else the source's display name.
  std::string detectedSourceName(MeetingSource source) const;
  // The client whose own microphone mute follows the recording's, when mute sync applies.
  std::optional<MeetingSource> muteSyncTarget() const;
  // The one caption line a compact view shows: the latest partial, else the last line.
  std::optional<std::pair<LiveTrack, std::string>> currentCaption() const;

  // Recording ----------------------------------------------------------------------------

  // Starts recording `source`, attributed to the detected client `from` (none for a manual
  // recording; an offered meeting is taken when none is given). The new meeting's id; the
  // running meeting's id when a recording runs already; none when microphone access is
  // denied or is being asked for (the recording then starts once it is granted).
  std::optional<UUID> start(const CaptureSourceKind& source, std::optional<MeetingSource> from,
                            const std::shared_ptr<MeetingStore>& meetings);
  void togglePause();
  void toggleMute(LiveTrack track);
  // Stops the running recording. The meeting's id when it was kept and its transcription
  // queued; none when nothing recorded or the take was too short and was deleted.
  std::optional<UUID> stop(const std::shared_ptr<MeetingStore>& meetings);
  // Transcribes a stored meeting again from its audio folder. False, changing nothing,
  // while recording or transcribing, or when the meeting has no audio folder.
  bool retranscribe(const Meeting& meeting, const std::shared_ptr<MeetingStore>& meetings);

  // Detection ----------------------------------------------------------------------------

  // Consumes the engine's events until called again or the store goes away.
  void startDetection(std::shared_ptr<DetectionEngine> engine, std::shared_ptr<MeetingStore> meetings);
  // Offers a meeting of `source` when idle, posting nothing. For demonstrations.
  void simulateDetection(MeetingSource source);

  // For demonstrations and previews: shows a recording without engines or meetings.
  void loadDemoRecording(bool paused, std::int64_t elapsedSeconds, CaptureLevels levels,
                         std::optional<CaptureSourceKind> activeSource, std::optional<UUID> activeMeetingID,
                         bool isSharing, std::map<LiveTrack, LivePartial> partials);

 private:
  using Weak = std::weak_ptr<RecordingStore>;
  // The elapsed tick: a chain of delayed jobs on the main executor, one a second.
  struct Tick {
    bool cancelled = false;
    ScheduledJob next;
    void cancel() {
      cancelled = true;
      next.cancel();
    }
  };
  // One transcription. Main thread only: its progress reports apply while it is active,
  // so a report that lands after the outcome, or after the run gave way, changes nothing.
  struct TranscriptionRun {
    bool active = true;
  };
  // What a transcription needs, gathered on the main thread when it is queued.
  struct TranscriptionInputs {
    UUID meetingID;
    std::filesystem::path audio;
    TranscriptionLanguage language = TranscriptionLanguage::chineseMixed;
    std::vector<Voiceprint> voiceprints;
    std::string context;
  };

  // Calls a hook when set, through a copy: a hook may replace itself while it runs.
  template <class Hook, class... Args>
  static void callHook(const Hook& hook, Args&&... args) {
    if (Hook copy = hook) copy(std::forward<Args>(args)...);
  }
  // Runs `step(store)` on the main thread and waits for it, unless by then the store is
  // gone or the calling task was cancelled; whether it ran. Call from a task.
  static bool stepOnMain(const Weak& weak, std::function<void(RecordingStore&)> step);

  // Start.
  std::optional<UUID> beginRecording(const CaptureSourceKind& source, std::optional<MeetingSource> from,
                                     const std::shared_ptr<MeetingStore>& meetings);
  void startCapture(const CaptureSourceKind& source, const UUID& meetingID,
                    const std::shared_ptr<MeetingStore>& meetings);
  void startDegradations();
  void abortStart(std::exception_ptr error, const UUID& meetingID, const std::shared_ptr<MeetingStore>& meetings);
  void reportStartFailure(CaptureStartFailure failure);
  void startTick();
  void startLevels();
  void applyLevels(const CaptureLevels& received);
  // Hands one pause, resume or mute call to the capture engine after those asked before.
  void queueEngineCall(std::function<void(CaptureEngine&)> call);
  // The phase a recording that ends leaves behind.
  RecordingPhase phaseAfterRecording() const;

  // Stop and the transcription slot.
  void discardTake(const UUID& meetingID, std::int64_t seconds, DetachedTask<> captureStart,
                   std::shared_ptr<LiveTranscriptionSession> session, const std::shared_ptr<MeetingStore>& meetings);
  DetachedTask<std::optional<std::filesystem::path>> stopCapture(DetachedTask<> captureStart,
                                                                 std::shared_ptr<LiveTranscriptionSession> session);
  bool resumeTranscription(const Meeting& meeting, const std::shared_ptr<MeetingStore>& meetings);
  void resumeYieldedIfIdle(const std::shared_ptr<MeetingStore>& meetings);
  void settleStop(const UUID& meetingID, const DetachedTask<>& finishedLiveTask, bool ready,
                  const std::shared_ptr<MeetingStore>& meetings);
  void settleManualTranscription(const UUID& meetingID, bool ready, const std::shared_ptr<MeetingStore>& meetings);
  InferenceEngine::Progress progressReporter(const std::shared_ptr<TranscriptionRun>& run,
                                             const std::shared_ptr<MeetingStore>& meetings, const UUID& meetingID) const;

  // Live captions.
  void startLiveTranscription();
  void attachLiveSession(const std::shared_ptr<LiveTranscriptionSession>& session);
  void apply(const LiveTranscriptEvent& event);

  // Detection.
  void handle(const DetectionEvent& event, const std::shared_ptr<MeetingStore>& meetings);

  std::shared_ptr<CaptureEngine> capture_;
  std::shared_ptr<InferenceEngine> inference_;
  LiveEngineProvider liveEngineProvider_;
  MicrophonePermissionGate micPermission_;
  VoiceprintsProvider voiceprintsProvider_;
  Switch autoStopOnLeaveEnabled_;
  MeetingMuteSyncGate muteSync_;
  Switch muteMicOnMeetingStart_;

  TranscriptionLanguage activeMeetingLanguage_ = TranscriptionLanguage::chineseMixed;
  std::optional<MeetingSource> detectedSource_;
  bool recordingFromDetection_ = false;

  std::shared_ptr<Tick> tickTask_;
  DetachedTask<> levelTask_;
  DetachedTask<> detectionTask_;
  DetachedTask<> liveFeedTask_;
  DetachedTask<> liveEventTask_;
  DetachedTask<> captureStartTask_;
  DetachedTask<> degradationTask_;
  DetachedTask<> transcriptionTask_;
  std::optional<UUID> transcribingMeetingID_;
  std::shared_ptr<TranscriptionRun> transcriptionRun_;
  std::vector<UUID> yieldedMeetingIDs_;
  std::shared_ptr<LiveTranscriptionSession> liveSession_;
  // The stop of the last recording: the next capture start waits for it, so one engine
  // never starts a recording while it is still stopping the previous one.
  DetachedTask<std::optional<std::filesystem::path>> lastCaptureStop_;
  // The last pause, resume or mute call handed to the engine; the next one waits for it.
  DetachedTask<> engineLane_;

  std::optional<MeetingSource> meetingInProgress_;
  std::map<MeetingSource, Date> joinPromptedAt_;
  std::optional<std::string> detectedPlatformHint_;
};

}  // namespace vorn
