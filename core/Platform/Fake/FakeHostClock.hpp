#pragma once
// A host clock for tests: the tick count and the time base are whatever the test sets.

#include <atomic>

#include "Platform/HostClock.hpp"

namespace vorn {

class FakeHostClock final : public HostClock {
 public:
  explicit FakeHostClock(std::uint64_t start = 1'000'000'000, HostTimeBase base = {1, 1}) : now_(start), base_(base) {}

  std::uint64_t now() const override { return now_.load(); }
  HostTimeBase timeBase() const override { return base_; }

  void set(std::uint64_t ticks) { now_.store(ticks); }
  void advance(std::uint64_t ticks) { now_.fetch_add(ticks); }

 private:
  std::atomic<std::uint64_t> now_;
  HostTimeBase base_;
};

}  // namespace vorn
