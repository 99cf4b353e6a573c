/*
 * Drives a real RecordingStore through scripted collaborators, so that a test decides when an
 * engine call returns, fails or delivers data. The engines keep the continuations of the streams
 * they hand out, and the store reads those streams in its own tasks, so a test sends a value,
 * calls settle() and then looks at the store. A Hold stops a call half-way, which makes
 * overlapping starts and stops repeatable. RecordingTest installs the fakes before it builds the
 * stores, and its destructor ends the streams, opens holds and drops the store before it checks
 * that no task is left.
 */
#pragma once
// The recording store over a real meeting store on an in-memory library, with scripted
// engines whose calls the test can hold and release, a fake continuous clock for the
// elapsed tick, a fake wall clock, an available notification centre, English texts, the
// sessions root in a temporary folder, and the main executor driven by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Engines/CaptureError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeNotificationCenter.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Platform/Locale.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Platform/StandardFolders.hpp"
#include "Services/Notifier.hpp"
#include "Services/Prefs.hpp"
#include "Stores/RecordingStore.hpp"
#include "ImportFixture.hpp"
#include "StoreFixture.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

// A point where a scripted call waits, parked, while the test keeps it closed.
class Hold {
 public:
  // Affects calls that have yet to get through the wait in pass(); one that already returned is
  // not called back. Nobody waits for a hold to close, so there is no notify here.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  // Called by the fake.
  void pass() {
    {
      // The arrival is counted before the wait, so a test can see through arrived() that a call is
      // stuck here.
      std::lock_guard lock(mutex_);
      ++arrived_;
    }
    // The predicate locks mutex_ itself, so the scope has to be created while this thread does not
    // own the mutex. It is declared before the lock below and therefore also ends after that lock
    // is released.
    Parking::Scope park([this] {
      std::lock_guard lock(mutex_);
      return !closed_;
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !closed_; });
  }
  // How many calls have reached the hold so far.
  int arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int arrived_ = 0;
};

// A capture engine that records every call in order. start() and stop() pass a Hold each;
// start may throw what the test queued; stop hands back a new session folder's "audio"
// folder under the sessions root unless the test scripted another answer. Streams are fed
// by the test; stop() finishes levels and live audio, as the contract says.
class ScriptedCapture final : public CaptureEngine {
 public:
  Hold startHold, stopHold;

  // Leaves "start:<source>" in the log when the call arrives and "started" only when it succeeds,
  // so a failed start shows as the first without the second. The queued error is taken after the
  // hold, so a test may still queue one while the call is held.
  void start(const CaptureSourceKind& source) override {
    record(std::string("start:") + std::string(logTagValue(source)));
    startHold.pass();
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex_);
      if (!startErrors_.empty()) {
        error = startErrors_.front();
        startErrors_.pop_front();
      }
    }
    // Thrown outside the block above, after mutex_ has been released.
    if (error) std::rethrow_exception(error);
    record("started");
  }
  void pause() override {
    record("pause");
    if (throwEverywhere) throw std::runtime_error("pause failed");
  }
  void resume() override {
    record("resume");
    if (throwEverywhere) throw std::runtime_error("resume failed");
  }
  void setMuted(LiveTrack track, bool muted) override {
    record(std::string("mute:") + std::string(rawValue(track)) + (muted ? ":on" : ":off"));
    if (throwEverywhere) throw std::runtime_error("mute failed");
  }
  // Logs "stop" on arrival and "stopped" only on success. Whether it fails or not, it first ends
  // the level and audio streams, so the store's readers finish in both cases; degradation streams
  // stay open until finishStreams().
  std::optional<std::filesystem::path> stop() override {
    record("stop");
    stopHold.pass();
    std::vector<AsyncStream<CaptureLevels>::Continuation> levels;
    std::vector<AsyncStream<LiveAudioChunk>::Continuation> audio;
    std::optional<std::optional<std::filesystem::path>> answer;
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex_);
      // Copied after the hold, so streams read while stop() was waiting are ended too. The lists
      // are not cleared, and a later stop() finishes the old continuations again.
      levels = levels_;
      audio = audio_;
      // Both scripts serve one call. If an answer and an error are queued together, the error wins
      // and the answer is used up with it.
      answer = std::exchange(stopAnswer_, std::nullopt);
      error = std::exchange(stopError_, nullptr);
    }
    for (auto& c : levels) c.finish();
    for (auto& c : audio) c.finish();
    if (error) std::rethrow_exception(error);
    record("stopped");
    if (answer) return *answer;
    // Without a script each stop gets a fresh <root>/<UUID>/audio folder, so two recordings never
    // share one. It holds a small file, so the folder is not empty.
    const auto folder = VornPaths::sessionsRoot() / UUID::random().uuidString() / "audio";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "track-mic-0000.caf") << "audio";
    return folder;
  }
  // The running recording's folder, when the test scripted one (not recorded as a call).
  std::optional<std::filesystem::path> audioFolder() override {
    std::lock_guard lock(mutex_);
    return runningFolder_;
  }
  void setRunningFolder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    runningFolder_ = std::move(folder);
  }
  std::optional<CaptureDegradation> startDegradation() override {
    std::lock_guard lock(mutex_);
    // Checked under the lock, which the guard releases as the exception leaves.
    if (throwEverywhere) throw std::runtime_error("degradation probe failed");
    return degradation;
  }
  AsyncStream<CaptureLevels> levels() override { return stream<CaptureLevels>(levels_); }
  AsyncStream<LiveAudioChunk> liveAudio() override { return stream<LiveAudioChunk>(audio_); }
  AsyncStream<std::optional<CaptureDegradation>> degradations() override { return stream<std::optional<CaptureDegradation>>(degradations_); }

  // Scripting (from the test thread).
  void failNextStart(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    startErrors_.push_back(std::move(error));
  }
  // Passing std::nullopt is a script of its own: the next stop() then succeeds but returns no
  // folder. That differs from not calling this at all, which gives the default folder.
  void answerNextStop(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    stopAnswer_ = std::move(folder);
  }
  void failNextStop(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    stopError_ = std::move(error);
  }
  // The three send methods reach the stream that was read last. Once a second recording has read
  // its streams, values no longer go to those of the first.
  void sendLevels(CaptureLevels value) { latest(levels_).yield(value); }
  void sendAudio(LiveAudioChunk chunk) { latest(audio_).yield(std::move(chunk)); }
  void sendDegradation(std::optional<CaptureDegradation> value) { latest(degradations_).yield(std::move(value)); }
  // Ends all three kinds of stream, including ones that a stop() has already finished.
  void finishStreams() {
    std::lock_guard lock(mutex_);
    for (auto& c : levels_) c.finish();
    for (auto& c : audio_) c.finish();
    for (auto& c : degradations_) c.finish();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<CaptureDegradation> degradation;
  // Affects pause, resume, setMuted and startDegradation. start() and stop() ignore it and fail
  // only through failNextStart() and failNextStop(), so a recording can begin while everything
  // around it throws.
  std::atomic<bool> throwEverywhere = false;

 private:
  template <class T>
  AsyncStream<T> stream(std::vector<typename AsyncStream<T>::Continuation>& continuations) {
    // Each call makes a new stream and appends its continuation, so the order in the list is the
    // order of reading, which latest() relies on.
    auto [stream, continuation] = AsyncStream<T>::make();
    std::lock_guard lock(mutex_);
    continuations.push_back(continuation);
    return std::move(stream);
  }
  template <class C>
  C latest(const std::vector<C>& continuations) {
    // Returns a copy of the continuation, so the caller yields after mutex_ is released. Sending
    // before the store has read such a stream is a mistake in the test and throws.
    std::lock_guard lock(mutex_);
    if (continuations.empty()) throw std::logic_error("no stream was read yet");
    return continuations.back();
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // Used up from the front, one for each start() that gets past its hold.
  std::deque<std::exception_ptr> startErrors_;
  // The outer optional says whether an answer is scripted, the inner one is the answer itself.
  std::optional<std::optional<std::filesystem::path>> stopAnswer_;
  std::exception_ptr stopError_;
  std::optional<std::filesystem::path> runningFolder_;
  std::vector<AsyncStream<CaptureLevels>::Continuation> levels_;
  std::vector<AsyncStream<LiveAudioChunk>::Continuation> audio_;
  std::vector<AsyncStream<std::optional<CaptureDegradation>>::Continuation> degradations_;
};

// One live-caption session as the test sees it: its events are sent by the test, and
// finish() ends them. It outlives the session object the store holds.
class LiveSessionScript {
 public:
  // Holds finish() before it counts or ends anything, so a test can look at the store while a
  // session is still closing.
  Hold finishHold;

  LiveSessionScript() {
    auto [stream, continuation] = AsyncStream<LiveTranscriptEvent>::make();
    events_.emplace(std::move(stream));
    continuation_.emplace(continuation);
  }
  void send(LiveTranscriptEvent event) { continuation_->yield(std::move(event)); }
  // Counts each call, whether it comes from the session or from the fixture's destructor. The
  // count rises before the event stream ends, so a reader that sees the end also finds finished()
  // up to date.
  void finish() {
    finishHold.pass();
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    continuation_->finish();
  }
  void fed(std::size_t samples) {
    std::lock_guard lock(mutex_);
    fed_ += samples;
  }
  // Good for one call: it moves the only stream out and leaves events_ empty.
  AsyncStream<LiveTranscriptEvent> takeEvents() {
    std::lock_guard lock(mutex_);
    return std::move(*std::exchange(events_, std::nullopt));
  }
  std::size_t fedSamples() const {
    std::lock_guard lock(mutex_);
    return fed_;
  }
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<AsyncStream<LiveTranscriptEvent>> events_;
  std::optional<AsyncStream<LiveTranscriptEvent>::Continuation> continuation_;
  std::size_t fed_ = 0;
  int finished_ = 0;
};

// Forwards everything to the shared script. The store owns this object alone, so the test reads
// sample and finish counts from the script even after the session is destroyed.
class ScriptedLiveSession final : public LiveTranscriptionSession {
 public:
  explicit ScriptedLiveSession(std::shared_ptr<LiveSessionScript> script) : script_(std::move(script)) {}
  void feed(const LiveAudioChunk& chunk) override { script_->fed(chunk.samples.size()); }
  void finish() override { script_->finish(); }
  AsyncStream<LiveTranscriptEvent> events() override { return script_->takeEvents(); }

 private:
  std::shared_ptr<LiveSessionScript> script_;
};

// Makes sessions the test keeps scripts of; makeSession passes a Hold and may throw.
class ScriptedLiveEngine final : public LiveTranscriptionEngine {
 public:
  Hold makeHold;
  std::atomic<bool> failMaking = false;

  std::unique_ptr<LiveTranscriptionSession> makeSession() override {
    makeHold.pass();
    // Read after the hold, so a test can decide on the failure while makeSession() is waiting. A
    // failed call adds no script, and sessions() lists only those that were made.
    if (failMaking) throw std::runtime_error("no live model");
    auto script = std::make_shared<LiveSessionScript>();
    std::lock_guard lock(mutex_);
    sessions_.push_back(script);
    return std::make_unique<ScriptedLiveSession>(script);
  }
  std::vector<std::shared_ptr<LiveSessionScript>> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LiveSessionScript>> sessions_;
};

// Detection events the test sends. The first stream exists from the start, so events sent
// before the store's task reads it wait in it.
class ScriptedDetection final : public DetectionEngine {
 public:
  ScriptedDetection() { makeStream(); }
  AsyncStream<DetectionEvent> events() override {
    std::lock_guard lock(mutex_);
    // The first call takes the stream made by the constructor, together with the events already
    // waiting in it. A later call finds none left and gets a new one.
    if (!unread_) makeStream();
    return std::move(*std::exchange(unread_, std::nullopt));
  }
  void send(DetectionEvent event) {
    std::lock_guard lock(mutex_);
    // The newest continuation belongs to the unread stream if there is one, otherwise to the
    // stream handed out last.
    continuations_.back().yield(std::move(event));
  }
  void finish() {
    std::lock_guard lock(mutex_);
    for (auto& c : continuations_) c.finish();
  }
  // Whether every stream handed out has lost its reader.
  bool unread() {
    std::lock_guard lock(mutex_);
    for (auto& c : continuations_) {
      if (!c.isTerminated()) return false;
    }
    return true;
  }

 private:
  // Takes no lock: events() calls it with mutex_ held, and the constructor runs before the object
  // is shared.
  void makeStream() {
    auto [stream, continuation] = AsyncStream<DetectionEvent>::make();
    unread_.emplace(std::move(stream));
    continuations_.push_back(continuation);
  }

  std::mutex mutex_;
  std::optional<AsyncStream<DetectionEvent>> unread_;
  std::vector<AsyncStream<DetectionEvent>::Continuation> continuations_;
};

// Fixture for the recording store tests. The public fields are the script: the callbacks given to
// the store read them at the moment of the call, so a test may change a flag in the middle of a
// recording.
class RecordingTest : public ::testing::Test {
 public:
  RecordingTest()
      : clockScope_(clock), localeScope_(english_), foldersScope_(folders_), centerScope_(notifications),
        prefsScope_(defaults) {
    // The folders have to be set before sessionsRoot() is asked for below, or the stores would be
    // built on paths outside the temporary folder.
    folders_.applicationSupport = temp / "support";
    folders_.library = temp / "state";
    notifications.isAvailable = true;
    // This state lives in Notifier and not in the fixture, so an earlier test in the same process
    // could otherwise influence this one.
    Notifier::detail::resetAuthorizationRequestedForTesting();
    meetings = MeetingStore::make(database, sessionsRoot());
    store = makeStore();
  }
  ~RecordingTest() override {
    // Readers and held calls are released before the store goes, since a task still parked on one
    // of them could not end.
    capture->finishStreams();
    detection->finish();
    capture->startHold.open();
    capture->stopHold.open();
    live->makeHold.open();
    for (auto& session : live->sessions()) {
      // The order matters: finish() passes this hold, and a closed one would block the destructor
      // itself.
      session->finishHold.open();
      session->finish();
    }
    store.reset();
    // Tasks sleeping on the fake clock wake only when it moves, so it is pushed on before the last
    // settle.
    clock.advance(std::chrono::seconds(2));
    settle();
    // Nothing may outlive the test: a task left waiting would use a fixture that is gone.
    EXPECT_EQ(Parking::taskCount(), 0u);
  }

  // Builds a store on the fixture's fakes and meets every question it asks with a field. The
  // callbacks capture `this`, so the store must not outlive the fixture.
  std::shared_ptr<RecordingStore> makeStore() {
    auto made = RecordingStore::make(
        capture, engine, [this] { return liveEngineInstalled ? std::shared_ptr<LiveTranscriptionEngine>(live) : nullptr; },
        MicrophonePermissionGate{[this] { return permission; },
                                 [this] {
                                   // Reached only when the store asks for access; the answer is
                                   // whatever `grant` holds once the hold is open.
                                   permissionHold.pass();
                                   return grant;
                                 }},
        [this] { return std::vector<Voiceprint>(voiceprints, Voiceprint{}); }, [this] { return autoStop; },
        MeetingMuteSyncGate{[this] { return muteSyncOn; }, [] { return true; },
                            [this](MeetingSource source) {
                              std::lock_guard lock(postsMutex_);
                              posts_.push_back(source);
                              return true;
                            }},
        [this] { return muteAtStart; });
    made->wallClock = [this] { return now; };
    made->mixdown = [this](const std::filesystem::path& folder) {
      std::lock_guard lock(postsMutex_);
      // Noted before the failure check, so mixdowns() also lists attempts that threw.
      mixdowns_.push_back(folder);
      if (mixdownFails) throw std::runtime_error("mixdown failed");
      // The result lies beside the audio folder: <root>/<UUID>/audio gives
      // <root>/<UUID>/playback.m4a. No file is written there.
      return folder.parent_path() / "playback.m4a";
    };
    made->platformHintProvider = [this](MeetingSource) { return hint; };
    made->onTranscriptReady = [this](const UUID& id) { ready.push_back(id); };
    made->onTranscriptionSettled = [this] { ++settled; };
    return made;
  }

  void settle() { settleTasksAndMain(); }
  // `seconds` ticks of the elapsed clock, each followed by a settle.
  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      // One second at a time, so that the store's tasks get a turn after each second instead of
      // seeing a single jump.
      clock.advance(std::chrono::seconds(1));
      settle();
    }
  }

  // Starts a manual recording of the microphone, lets the engine start, and records for
  // `seconds`.
  UUID record(int seconds = 0, std::optional<MeetingSource> from = std::nullopt) {
    // Needs `permission` to be granted, because start() returns no id while the question is still
    // open. The check is not fatal; without an id the caller gets a default UUID.
    auto id = store->start(CaptureSourceKind::microphoneOnly{}, from, meetings);
    EXPECT_TRUE(id);
    settle();
    tick(seconds);
    return id.value_or(UUID{});
  }

  std::filesystem::path sessionsRoot() const { return VornPaths::sessionsRoot(); }
  std::optional<Meeting> meeting(const UUID& id) const { return meetings->meeting(id); }
  std::string stageOf(const UUID& id) const {
    auto m = meeting(id);
    const auto* processing = m ? m->state.as<MeetingState::processing>() : nullptr;
    return processing ? processing->stage : "(not processing)";
  }
  std::string reasonOf(const UUID& id) const {
    auto m = meeting(id);
    const auto* failed = m ? m->state.as<MeetingState::failed>() : nullptr;
    return failed ? failed->reason : "(not failed)";
  }
  std::vector<MeetingSource> posts() {
    std::lock_guard lock(postsMutex_);
    return posts_;
  }
  std::vector<std::filesystem::path> mixdowns() {
    std::lock_guard lock(postsMutex_);
    return mixdowns_;
  }
  // The notifications posted, as "identifier|title|body".
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& request : notifications.added) out.push_back(request.identifier + "|" + request.title + "|" + request.body);
    return out;
  }
  // The system-log messages of a category that begin with `event`.
  std::vector<std::string> events(std::string_view category, std::string_view event) const {
    std::vector<std::string> out;
    for (auto& message : log.messages(category)) {
      // The space keeps longer names apart: "start" matches "start source=zoom" but not
      // "start.rollback".
      if (message.rfind(std::string(event) + " ", 0) == 0 || message == event) out.push_back(message);
    }
    return out;
  }

  FakeClock clock;
  FakeNotificationCenter notifications;
  std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
  LogCapture log;
  TempFolder temp;

  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedLiveEngine> live = std::make_shared<ScriptedLiveEngine>();
  std::shared_ptr<ScriptedDetection> detection = std::make_shared<ScriptedDetection>();
  AppDatabase database = AppDatabase::inMemory();
  std::shared_ptr<MeetingStore> meetings;
  std::shared_ptr<RecordingStore> store;

  PermissionState permission = PermissionState::granted;
  Hold permissionHold;
  bool grant = true;
  bool liveEngineInstalled = true;
  // How many default voiceprints the store is given, not the prints themselves.
  std::size_t voiceprints = 2;
  bool autoStop = true;
  bool muteSyncOn = true;
  bool muteAtStart = false;
  bool mixdownFails = false;
  std::optional<std::string> hint;
  // Fixed, and changed only by the test: advancing `clock` moves the elapsed tick but not this
  // wall time.
  Date now = Date::fromSecondsSince1970(1767225600);  // 2026-01-01 00:00 UTC
  std::vector<UUID> ready;
  int settled = 0;

 private:
  // Members are destroyed in reverse order, so each scope ends before the fake it installed. Keep
  // a fake declared above its scope.
  ScopedClock clockScope_;
  FakeLocale english_{"en_US"};
  ScopedLocale localeScope_;
  // Together with the English locale this fixes the date text in meeting titles, wherever the
  // tests run.
  ScopedTimeZone utc_{"UTC"};
  FakeStandardFolders folders_;
  ScopedStandardFolders foldersScope_;
  ScopedNotificationCenter centerScope_;
  ScopedPrefsDefaults prefsScope_;
  // Guards posts_ and mixdowns_, which the store's callbacks fill and the test reads.
  std::mutex postsMutex_;
  std::vector<MeetingSource> posts_;
  std::vector<std::filesystem::path> mixdowns_;
};

}  // namespace vorn::testing
