#pragma once
// The subscribers of one of the capture engine's published streams: each read of the
// stream makes a new AsyncStream (unbounded buffer) whose producer end is kept under a
// random UUID until the subscriber drops its stream or finishAll() ends it. A value
// yielded reaches every subscriber registered at that moment, in order; nothing is kept
// for later subscribers. Registration takes only this object's own short lock, so a
// subscriber never waits for a drain pass.
//
// Safe on any thread. A stream that outlives this object is finished when it goes.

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
  CaptureSubscribers() : shared_(std::make_shared<Shared>()) {}
  ~CaptureSubscribers() { finishAll(); }
  CaptureSubscribers(const CaptureSubscribers&) = delete;
  CaptureSubscribers& operator=(const CaptureSubscribers&) = delete;

  AsyncStream<T> subscribe() {
    auto [stream, continuation] = AsyncStream<T>::make(StreamBuffering::unbounded());
    const UUID key = UUID::random();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->continuations.emplace(key, continuation);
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

  void yield(const T& value) {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, continuation] : shared_->continuations) continuation.yield(value);
  }

  bool empty() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->continuations.empty();
  }

  // Finishes every subscriber's stream and forgets them all.
  void finishAll() {
    std::map<UUID, typename AsyncStream<T>::Continuation> finishing;
    {
      std::lock_guard lock(shared_->mutex);
      finishing.swap(shared_->continuations);
    }
    // Outside the lock: finishing runs the termination handler, which takes it.
    for (const auto& [key, continuation] : finishing) continuation.finish();
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::map<UUID, typename AsyncStream<T>::Continuation> continuations;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn
