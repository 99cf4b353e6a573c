#pragma once
// A wall-clock instant. Like the stored forms that carry it (the voiceprint file counts
// seconds from 2001-01-01T00:00:00Z), it holds seconds from that reference date as a
// double, so a value read from a file is written back unchanged.

#include <chrono>
#include <compare>

namespace vorn {

struct Date {
  // Seconds between 1970-01-01T00:00:00Z and the reference date 2001-01-01T00:00:00Z.
  static constexpr double kReferenceDateSince1970 = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  // The current time from the system's real-time clock.
  static Date now();
  static Date fromSecondsSince1970(double seconds) { return Date{seconds - kReferenceDateSince1970}; }
  static Date fromMillisecondsSince1970(long long ms);
  // An instant of the system clock (a file's modification time, a log entry's date).
  static Date fromSystemClock(std::chrono::system_clock::time_point instant);
  // 1 January of year 1, 00:00 UTC, in the calendar dates are shown in (Julian before
  // October 1582): the date that stands for "unknown, older than anything".
  static constexpr Date distantPast() { return Date{-63114076800.0}; }

  double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + kReferenceDateSince1970; }
  // Whole milliseconds since 1970, rounded toward negative infinity.
  long long millisecondsSince1970() const;

  Date addingSeconds(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace vorn
