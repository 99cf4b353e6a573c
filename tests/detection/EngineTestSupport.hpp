#pragma once
// Driving a detection engine's stream in tests: a consumer on a task of its own that
// writes down each event with the fake-clock time at which it arrived.

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "DetectionTestSupport.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeClock.hpp"

namespace vorn::testing {

// "3" for whole seconds, "2.5" otherwise.
inline std::string secondsText(std::chrono::nanoseconds elapsed) {
  const double seconds = std::round(std::chrono::duration<double>(elapsed).count() * 10) / 10;
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.ends_with('.')) text.pop_back();
  return text;
}

class Consumer {
 public:
  Consumer(AsyncStream<DetectionEvent> stream, const FakeClock& clock, ClockInstant origin)
      : task_([this, stream = std::move(stream), &clock, origin]() mutable {
          while (auto event = stream.next()) {
            std::string line = describe(*event) + "@" + secondsText(clock.now() - origin);
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(line));
          }
        }) {}

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  Task<void>& task() { return task_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  Task<void> task_;
};

}  // namespace vorn::testing
