#pragma once
// Puts an ICU default time zone in force for the scope of a test, restoring the previous
// one after.

#include <unicode/timezone.h>

#include <memory>

namespace vorn::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* id) : previous_(icu::TimeZone::createDefault()) {
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString(id)));
  }
  ~ScopedTimeZone() { icu::TimeZone::adoptDefault(previous_.release()); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::unique_ptr<icu::TimeZone> previous_;
};

}  // namespace vorn::testing
