#include "Infra/Date.hpp"

#include <chrono>
#include <cmath>

namespace vorn {

Date Date::now() {
  auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since1970).count();
  return fromSecondsSince1970(static_cast<double>(us) / 1e6);
}

Date Date::fromSystemClock(std::chrono::system_clock::time_point instant) {
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch());
  return fromSecondsSince1970(static_cast<double>(since1970.count()) / 1e9);
}

Date Date::fromMillisecondsSince1970(long long ms) {
  // Subtract the reference offset in integers first to keep the millisecond exact.
  long long sinceReference = ms - static_cast<long long>(kReferenceDateSince1970) * 1000;
  return Date{static_cast<double>(sinceReference) / 1000.0};
}

long long Date::millisecondsSince1970() const {
  // The small bias absorbs the binary error of values that were whole milliseconds
  // (1.1 s is stored as 1.0999999...).
  double ms = std::floor(timeIntervalSinceReferenceDate * 1000.0 + 1e-6);
  return static_cast<long long>(ms) + static_cast<long long>(kReferenceDateSince1970) * 1000;
}

}  // namespace vorn
