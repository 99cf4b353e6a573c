#pragma once
// The Gregorian calendar in one time zone: the calendar in which the server prints every
// local time and reads every local date. Immutable after construction and cheap to
// copy; its operations may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Infra/Date.hpp"

namespace vorn {

class Calendar {
 public:
  enum class Component { year, month, week, day, hour, minute, second };

  // The process's calendar: the zone of the TZ environment variable, else the system's;
  // UTC when neither names a zone.
  static Calendar current();
  // The calendar of a zone identifier ("Europe/Berlin"); none for an unknown identifier.
  static std::optional<Calendar> inZone(std::string_view identifier);

  const std::string& timeZoneIdentifier() const;
  // The zone's offset from GMT at `at`, daylight-saving time included.
  int secondsFromGMT(Date at) const;

  // `date` moved by `count` units of `component` (negative counts go back), with the
  // calendar's arithmetic (month ends clamp, days keep the wall-clock time across a
  // daylight-saving change). None when the calendar cannot compute it.
  std::optional<Date> adding(Component component, std::int64_t count, Date date) const;
  // The first instant of the local day that holds `date`.
  Date startOfDay(Date date) const;
  // The instant of a local wall-clock time; none for fields out of range (month 13,
  // 30 February). A time skipped by a daylight-saving change moves forward.
  std::optional<Date> date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) const;
  // `date` written with an ICU date pattern in the "en_US_POSIX" locale.
  std::string format(Date date, std::string_view pattern) const;

  struct Impl;  // defined in the .cpp

 private:
  explicit Calendar(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vorn
