#pragma once
// One stream published to several readers: every subscriber gets its own AsyncStream and
// receives each value yielded after it subscribed. Finishing the broadcast finishes every
// subscriber's stream; a stream subscribed after that finishes at once. A subscriber that
// drops its stream simply stops receiving. Safe to use from any thread.

#include <mutex>
#include <utility>
#include <vector>

#include "Infra/Concurrency/AsyncStream.hpp"

namespace vorn {

template <class T>
class AsyncBroadcast {
 public:
  AsyncStream<T> subscribe(StreamBuffering buffering = StreamBuffering::unbounded()) {
    std::lock_guard lock(mutex_);
    if (finished_) return AsyncStream<T>::finished();
    auto [stream, continuation] = AsyncStream<T>::make(buffering);
    subscribers_.push_back(std::move(continuation));
    return std::move(stream);
  }

  // Hands a copy of `value` to every live subscriber.
  void yield(const T& value) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const auto& subscriber) { return !subscriber.yield(value); });
  }

  void finish() {
    std::vector<typename AsyncStream<T>::Continuation> subscribers;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      subscribers.swap(subscribers_);
    }
    for (const auto& subscriber : subscribers) subscriber.finish();
  }

  std::size_t subscriberCount() {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& subscriber) { return subscriber.isTerminated(); });
    return subscribers_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<typename AsyncStream<T>::Continuation> subscribers_;
  bool finished_ = false;
};

}  // namespace vorn
