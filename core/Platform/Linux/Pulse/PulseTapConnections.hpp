#pragma once
// The connections a system-audio tap records on (PulseTap.hpp).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Linux/Pulse/PulseConnection.hpp"

namespace vorn::pulse::detail {

// The most connections of its own a tap records on (see Connections).
constexpr std::size_t kMostTapConnections = 16;

// The connections a tap records on, its own. A server hands a client's recordings over
// through one outgoing queue, and PipeWire's skips a recording's turn while that queue
// holds anything: recordings that share a connection starve one another (of twenty
// monitors on one connection, one went tens of seconds without audio on a busy PipeWire,
// and then delivered it seconds old; with four to a connection, some still went without
// for seconds). So each recording gets a connection of its own, up to kMostTapConnections;
// past that, or when the server takes no more clients, it goes on the one that carries
// fewest. A server takes 64 clients in all (PulseAudio and PipeWire alike), and the
// desktop's other applications need theirs. PulseAudio itself takes turns among a client's
// recordings, skipping none: there the tap records on one connection of its own.
//
// The connections are borrowed from the desktop, never required: when the server takes
// no client for the tap at all, its recordings go on the process's shared connection,
// which is there whenever the microphone records. After a connection the server refused or
// did not answer, none is tried again until a back-off has passed, so a full server costs
// each new recording no second. The shared connection takes every recording that has no
// other place, so no stream waits for one (measured on a PipeWire with no client left:
// with twenty monitors of an application's streams beside it, a recording of the
// microphone's shape there waited 0.11 s at most for its audio, a fragment, idle and with
// three quarters of the cores busy). The tap moves its recordings to connections of its
// own once it can have them.
class Connections {
 public:
  explicit Connections(Connection& shared) : shared_(shared) {}

  // At most `most` connections of its own (at least one).
  void limit(std::size_t most) { most_ = std::max<std::size_t>(1, most); }

  // The shared connection itself.
  Connection& shared() const { return *shared_.connection; }

  // A recording's place on one of the connections, given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : carried_(std::exchange(other.carried_, nullptr)),
          connection_(std::exchange(other.connection_, nullptr)),
          shared_(std::exchange(other.shared_, false)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        carried_ = std::exchange(other.carried_, nullptr);
        connection_ = std::exchange(other.connection_, nullptr);
        shared_ = std::exchange(other.shared_, false);
      }
      return *this;
    }
    ~Lease() { release(); }

    explicit operator bool() const { return connection_ != nullptr; }
    Connection& connection() const { return *connection_; }
    // On the process's shared connection, not one of the tap's own.
    bool shared() const { return shared_; }

   private:
    friend class Connections;
    // Takes the place its connection's count was raised for.
    Lease(std::atomic<int>* carried, Connection* connection, bool shared)
        : carried_(carried), connection_(connection), shared_(shared) {}
    void release() {
      if (carried_) carried_->fetch_sub(1, std::memory_order_relaxed);
      carried_ = nullptr;
    }
    std::atomic<int>* carried_ = nullptr;
    Connection* connection_ = nullptr;
    bool shared_ = false;
  };

  // A place for one more recording: one of the tap's own (own()), else the shared
  // connection.
  Lease lease();

  // A place on a connection of the tap's own: a new one while fewer than the most are
  // made and each carries one already (unless one was refused within the back-off), else
  // the one that carries fewest; none while it has none and may make none. Whether a
  // connection answers is for the recording to find out.
  Lease own();

  using Clock = std::chrono::steady_clock;

  // When own() may give a place: now while the tap has a connection of its own or may
  // try one, else once the back-off has passed.
  Clock::time_point ownAt();

 private:
  static constexpr std::chrono::milliseconds kFirstBackOff{500};
  static constexpr std::chrono::milliseconds kLongestBackOff{8000};

  struct Slot {
    explicit Slot(std::unique_ptr<Connection> made) : own(std::move(made)), connection(own.get()) {}
    explicit Slot(Connection& shared) : connection(&shared) {}
    std::unique_ptr<Connection> own;  // none: the shared connection
    Connection* connection;
    std::atomic<int> carried{0};  // recordings on it
  };

  bool mayConnectLocked() const { return slots_.size() < most_ && (!retryAt_ || Clock::now() >= *retryAt_); }

  std::mutex mutex_;
  std::size_t most_ = kMostTapConnections;
  std::vector<std::unique_ptr<Slot>> slots_;  // its own
  Slot shared_;
  std::chrono::milliseconds backOff_{0};
  std::optional<Clock::time_point> retryAt_;
};

}  // namespace vorn::pulse::detail
