#pragma once
// The subscribers of one of the capture engine's published streams: each read of the
// stream makes a new AsyncStream (unbounded buffer) whose producer end is kept under a
// random UUID until the subscriber drops its stream or finish() ends it. A value yielded
// reaches every subscriber registered at that moment, in order; nothing is kept for later
// subscribers. Registration takes only this object's own short lock, so a subscriber
// never waits for a drain pass.
//
// A recording's stop ends only its own subscribers: close() marks those registered so
// far, and yield() and finish() given that mark reach them alone, while a subscriber
// registered after it waits for the next recording.
//
// Safe on any thread. A stream that outlives this object is finished when it goes.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Infra/Concurrency/AsyncStream.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

template <class T>
class CaptureSubscribers {
 public:
  // Which subscribers a value or an end reaches: those registered before the close()
  // that returned the mark.
  using Mark = std::uint64_t;
  static constexpr Mark kEveryone = std::numeric_limits<Mark>::max();

  CaptureSubscribers() : shared_(std::make_shared<Shared>()) {}
  ~CaptureSubscribers() { finishAll(); }
  CaptureSubscribers(const CaptureSubscribers&) = delete;
  CaptureSubscribers& operator=(const CaptureSubscribers&) = delete;

  AsyncStream<T> subscribe() {
    auto [stream, continuation] = AsyncStream<T>::make(StreamBuffering::unbounded());
    const UUID key = UUID::random();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->continuations.emplace(key, Entry{continuation, shared_->generation});
    }
    // The subscriber that goes away takes its key with it.
    continuation.onTermination([weak = std::weak_ptr<Shared>(shared_), key] {
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->continuations.erase(key);
      }
    });
    return std::move(stream);
  }

  // Gives `value` to the subscribers `through` reaches.
  void yield(const T& value, Mark through = kEveryone) {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, entry] : shared_->continuations) {
      if (entry.generation <= through) entry.continuation.yield(value);
    }
  }

  bool empty(Mark through = kEveryone) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, entry] : shared_->continuations) {
      if (entry.generation <= through) return false;
    }
    return true;
  }

  // Marks the subscribers registered so far; later ones are not theirs.
  Mark close() {
    std::lock_guard lock(shared_->mutex);
    return shared_->generation++;
  }

  // Finishes the streams of the subscribers `through` reaches and forgets them.
  void finish(Mark through) {
    std::vector<typename AsyncStream<T>::Continuation> finishing;
    {
      std::lock_guard lock(shared_->mutex);
      for (auto it = shared_->continuations.begin(); it != shared_->continuations.end();) {
        if (it->second.generation <= through) {
          finishing.push_back(it->second.continuation);
          it = shared_->continuations.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Outside the lock: finishing runs the termination handler, which takes it.
    for (const auto& continuation : finishing) continuation.finish();
  }
  void finishAll() { finish(kEveryone); }

 private:
  struct Entry {
    typename AsyncStream<T>::Continuation continuation;
    Mark generation;
  };
  struct Shared {
    mutable std::mutex mutex;
    std::map<UUID, Entry> continuations;
    Mark generation = 0;  // of the subscribers registered now
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn
