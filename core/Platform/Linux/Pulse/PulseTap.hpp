#pragma once
// A system-audio tap over PulseAudio (PulseSystemAudio.cpp starts it): a set of
// recording streams on a few connections of its own (PulseTapConnections.hpp), summed
// by a TapSum. Its members are defined by concern: PulseTap.cpp starts, records and
// stops it, PulseTapJoins.cpp puts streams into the sum, PulseTapMoves.cpp moves their
// monitors off the shared connection, PulseTapWorker.cpp follows the server's changes.
// Each member is described where it is defined.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Linux/Pulse/PulseConnection.hpp"
#include "Platform/Linux/Pulse/PulseHostTime.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/Linux/Pulse/PulseTapConnections.hpp"
#include "Platform/Linux/Pulse/PulseTapSum.hpp"
#include "Platform/SystemAudio.hpp"

namespace vorn::pulse {

// Small fragments keep the sum of several streams close behind the clock.
constexpr std::uint32_t kTapFragmentFrames = 1024;
constexpr std::int64_t kSumPieceFrames = 4096;
// How often the live view is handed out when no buffer of the server's does it.
constexpr std::chrono::milliseconds kLiveTick{50};
// How soon a look the server did not answer whole is made again, at first and at most.
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kLongestRetryDelay{1600};

// The playback streams `inputs` as processes; `answered`, when given, is cleared when the
// server did not answer for the clients some stream needed to be identified.
std::vector<SystemAudioProcess> processesOf(Connection& connection, const std::vector<SinkInputInfo>& inputs,
                                            bool* answered = nullptr);

namespace detail {

inline SystemAudioError::Kind kindOf(int code) {
  return code == PA_ERR_ACCESS ? SystemAudioError::Kind::accessDenied : SystemAudioError::Kind::streamFailed;
}

[[noreturn]] inline void fail(int code, const std::string& what) { throw SystemAudioError(kindOf(code), code, what); }

class PulseTap final : public SystemAudioTap {
 public:
  PulseTap(Connection& connection, const SystemAudioTapRequest& request, SystemAudio::Callback onBuffer);

  ~PulseTap() override;

  void stop(const WhileStopping& whileStopping) override { end(true, whileStopping); }

  SystemAudioFormat format() const override { return format_; }

  bool hasLiveView() const override { return !systemWide_ && onLive_; }

  std::int64_t droppedFrames() const override { return dropped_.load(std::memory_order_relaxed); }

  int streamsLeftOut() const override { return leftOut_.load(std::memory_order_relaxed); }

  std::vector<SystemAudioProcess> streamsMissing() const override {
    std::lock_guard lock(missingMutex_);
    return missing_;
  }

  bool hasEnded() override;

 private:
  // PulseTap.cpp
  void end(bool waiting, const WhileStopping& whileStopping);

  // A recording stream, on one of the tap's connections: the stream ends before its place
  // is given back.
  struct Recording {
    Connections::Lease lease;
    std::unique_ptr<Stream> stream;

    bool hasEnded() const { return stream->hasEnded(); }
    bool shared() const { return lease.shared(); }
  };

  // A stream's new monitor on a connection of the tap's own, taking over from its monitor
  // on the shared connection. Both record the stream until the new one delivers: its
  // audio then continues the old one's in the sum (TapMixer::handOver()), and the old one
  // delivers what it still owes from before, which a starved shared connection may hold
  // back, and is let go. Guarded by mixerMutex_; the new monitor's callback holds it.
  struct Handover {
    std::unique_ptr<TapMixer::Input> made;  // its queue, until it delivers
    TapMixer::Input* old = nullptr;         // the queue it takes over from
    TapMixer::Input* queue = nullptr;       // its queue in the sum, once it took over
    bool cancelled = false;                 // it is let go without taking over
    bool noRoom = false;                    // for want of room among the queues
  };

  // One recorded playback stream: its monitor, and its queue in the sum.
  struct Active {
    std::uint32_t index;
    TapMixer::Input* queue;  // the mixer's; removed once the stream is gone
    Recording monitor;
    std::shared_ptr<Handover> handover = nullptr;  // a move off the shared connection under way
    Recording next = {};                           // its monitor
    bool playing = true;                           // the server says it is not corked
  };

  // PulseTap.cpp
  void waitForTheStop(const WhileStopping& whileStopping, std::exception_ptr& failure);
  Stream::Options streamOptions(std::optional<std::string> device, int channels) const;
  Recording record(const Stream::Options& options, Stream::ReadCallback onRead, Connections::Lease lease = {});
  void deliver(const SystemAudio::Callback& to, const float* samples, std::int64_t frames,
               std::optional<std::uint64_t> hostTime, std::optional<std::uint64_t> latestHostTime);
  void tickLive(const std::stop_token& stopping);
  Stream::Options clockOptions(const SinkInfo& sink, int channels) const;
  void startSystemWide(const SinkInfo& sink);
  void startGroup(const SinkInfo& sink, const std::vector<std::uint32_t>& chosen);
  void reserve(const std::vector<std::uint32_t>& processes);
  TapMixer::Input* takeReservedLocked(std::uint32_t index);
  void releaseReserved();
  Stream::Options groupClockOptions(const SinkInfo& sink);
  Stream::ReadCallback groupClock();

  // PulseTapWorker.cpp
  void followOutput();

  // PulseTapJoins.cpp
  Stream::ReadCallback monitorRead(TapMixer::Input* queue);

  // A stream about to be joined: its queue in the sum (`reserved` at the start), and its
  // monitor's options and place.
  struct Prepared {
    std::uint32_t index = 0;
    TapMixer::Input* queue = nullptr;
    bool reserved = false;
    Stream::Options options;
    Connections::Lease lease;
  };

  // PulseTapJoins.cpp
  Prepared prepare(std::uint32_t index, bool playing, TapMixer::Input* replacing, Connections::Lease lease);
  void unprepare(const Prepared& prepared, int error = PA_OK);
  std::unique_ptr<Active> joined(std::uint32_t index, bool playing, Prepared& prepared, std::unique_ptr<Stream> stream);
  std::unique_ptr<Active> join(std::uint32_t index, bool playing = true, TapMixer::Input* replacing = nullptr,
                               Connections::Lease lease = {});

  // A stream to join, and how it went: its recording, or the failure that kept it out.
  struct Joining {
    std::uint32_t index;
    bool playing = true;
    TapMixer::Input* replacing = nullptr;
    std::unique_ptr<Active> joined = nullptr;
    std::exception_ptr failure = nullptr;
  };

  // PulseTapJoins.cpp
  void joinAll(std::vector<Joining>& joinings);
  void joinTogether(std::vector<std::pair<Joining*, Prepared>>& together);

  // Whether a stream's monitor waits to move off the shared connection: one whose stream
  // is corked waits until it plays, as a new monitor takes over only once it delivers.
  static bool waitsToMove(const Active& active) { return active.monitor.shared() && !active.handover && active.playing; }

  // PulseTapMoves.cpp
  void moveOffShared();
  void backOffMoves();
  std::optional<std::chrono::steady_clock::time_point> movesAt();
  bool startHandover(Active& active, Connections::Lease lease);
  Stream::ReadCallback takingOver(std::shared_ptr<Handover> handover);
  void settleLocked(Active& active, std::vector<Recording>& going);
  void cancelLocked(Active& active, std::vector<Recording>& going);
  void endMoves();
  void takeHandedOffLocked();

  // PulseTapWorker.cpp
  void markDirty();
  void follow(const std::vector<std::uint32_t>& chosen);

  // How a look at the server's streams went: the streams were not listed in time (nothing
  // was looked at), or some that match could not be told apart or recorded.
  enum class Look { answered, unanswered, streamsMissed };

  // PulseTapWorker.cpp
  Look rescan(std::uint64_t changedAt, bool following = true);
  bool isWanted(const SystemAudioProcess& process) const;
  bool isRecorded(std::uint32_t index) const;
  void noteMissing(const std::vector<SystemAudioProcess>& processes);

  // PulseTapJoins.cpp
  void joinChosen(const std::vector<std::uint32_t>& chosen);
  bool joinAndKeep(std::vector<Joining>& joinings);
  bool keptOut(const Joining& joining);
  void leaveOut(std::uint32_t index);

  // PulseTapWorker.cpp
  void letGo();

  Connection& connection_;
  std::function<bool(const SystemAudioProcess&)> joins_;
  std::set<std::uint32_t> chosen_;  // the streams asked for at the start
  SystemAudio::Callback onBuffer_;
  SystemAudio::Callback onLive_;  // the live view's; none: the tap hands out none
  SystemAudioFormat format_;

  Connections connections_;  // declared before the recordings: they end first

  std::mutex mixerMutex_;  // the sum: the streams' thread sums, the worker changes
  std::optional<TapSum> sum_;
  std::map<std::uint32_t, TapMixer::Input*> reserved_;  // queues of streams to join, put in at the start
  bool movesClosed_ = false;  // the tap stops: no monitor takes over any more (mixerMutex_)
  std::atomic<std::int64_t> dropped_{0};
  std::condition_variable delivered_;         // a stream delivered: the stop's wait looks again
  std::atomic<int> leftOut_{0};             // streams left out for a time (leaveOut())
  std::vector<std::uint32_t> leftOutStreams_;  // which; the worker's alone
  mutable std::mutex missingMutex_;
  std::vector<SystemAudioProcess> missing_;  // streams it would record and records no part of now

  std::mutex workerMutex_;
  std::condition_variable workerWake_;
  Interruption looking_;  // the worker's waits on the server, and its joins'; the stop interrupts them
  bool dirty_ = false;
  bool handedOver_ = false;  // a new monitor took over: the old one is let go
  std::uint64_t changedAt_ = 0;  // the host time of the first change since the last look
  // When a move off the shared connection that failed (or found no room) is tried again,
  // and how long the next failure waits; the worker's.
  std::optional<std::chrono::steady_clock::time_point> movesRetryAt_;
  std::chrono::milliseconds movesRetryDelay_ = kFirstRetryDelay;
  bool stopping_ = false;
  bool stopped_ = false;  // the owner's alone
  std::thread worker_;
  // Hands the live view out on the host clock while the server hands the tap nothing (a
  // busy server holds every recording back, the output's monitor too).
  std::condition_variable_any liveTick_;
  std::mutex liveTickMutex_;
  std::jthread liveTicker_;

  std::optional<StreamClock> clockTiming_;  // the clock stream's callback alone writes it
  bool systemWide_;
  std::string sinkName_;  // the output recorded (a system-wide tap) or pacing the sum (the worker's)
  Stream::Options groupClock_;  // how an application's tap records that output (the worker's)
  std::atomic<bool> defaultChanged_{false};
  bool movedAway_ = false;
  std::atomic<bool> outputGone_{false};  // an application's tap: no output paces it any more

  // The recordings, declared after everything their callbacks use (the sum, the worker's
  // lock), so that they end first however the tap goes. The worker's (and the start's
  // and the stop's) alone.
  std::vector<std::unique_ptr<Active>> inputs_;
  std::vector<std::unique_ptr<Active>> leaving_;    // ended streams that still owe audio
  std::vector<std::unique_ptr<Active>> handedOff_;  // monitors a new one took over from, for leaving_
  // Declared last, so that a start that fails half-way ends their callbacks before the
  // state they use goes.
  std::unique_ptr<Connection::Subscription> subscription_;
  std::unique_ptr<Connection::Subscription> serverChanges_;
  std::optional<Recording> clock_;
};

}  // namespace detail

}  // namespace vorn::pulse
