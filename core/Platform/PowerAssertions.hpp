#pragma once
// The power assertions (keep the display or the system awake) held right now, grouped by
// the process holding them, as raw records: an entry whose key is not a process id, or
// whose value is not a list of assertions, is still listed so the caller can skip it; a
// field that is missing or not a text reads as none. The caller (MeetingProbe) applies
// the rules.
//
// Linux has no such registry without a session bus, so there the answer is none.
// Code reaches it through PowerAssertions::current() (ScopedPowerAssertions in tests).
// Safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

struct PowerAssertionRecord {
  std::optional<std::string> type;         // "AssertType"
  std::optional<std::string> processName;  // "Process Name"
  std::optional<std::string> name;         // "AssertName"
  friend bool operator==(const PowerAssertionRecord&, const PowerAssertionRecord&) = default;
};

struct PowerAssertionEntry {
  std::optional<std::int32_t> pid;                               // none: the key is not a number
  std::optional<std::vector<PowerAssertionRecord>> assertions;   // none: not a list of dictionaries
  friend bool operator==(const PowerAssertionEntry&, const PowerAssertionEntry&) = default;
};

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;

  // The entries in the system's enumeration order; none when the query fails.
  virtual std::optional<std::vector<PowerAssertionEntry>> assertionsByProcess() const = 0;

  static const PowerAssertions& current() { return currentService<PowerAssertions>(system()); }
  static const PowerAssertions& system();
};

using ScopedPowerAssertions = ScopedService<PowerAssertions>;

}  // namespace vorn
