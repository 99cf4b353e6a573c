#pragma once
// The power assertions (requests that keep the display or the system awake) held right
// now, one raw record each, source by source and in each source's own order. A field the
// source leaves out, or gives in a form that cannot be read, reads as none. The caller
// (MeetingProbe) applies the rules: which types count, how the holder is identified.
//
// On Linux the assertions are the desktop's idle and sleep inhibitors, read over D-Bus
// (Linux/DesktopInhibitors.cpp): systemd-logind's on the system bus, then the session's
// (GNOME's session manager, KDE's power-management policy agent, a power manager that
// lists the org.freedesktop.PowerManagement inhibitions). Each source is optional: one
// that is absent, refuses or does not answer within its short budget adds nothing. The
// inhibitor's kind becomes one of the assertion types detection knows
// ("PreventUserIdleDisplaySleep" for idle or screen-saver inhibition,
// "PreventUserIdleSystemSleep" for suspend), or none when it is neither.
//
// Code reaches it through PowerAssertions::current() (ScopedPowerAssertions in tests).
// Safe to call from any thread, also concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

struct PowerAssertionRecord {
  std::optional<std::string> type;         // the assertion's type
  std::optional<std::string> processName;  // the holder's name, as the holder gave it
  std::optional<std::string> name;         // the holder's own description (the reason)
  std::optional<std::int32_t> pid;         // the holder; none when the source does not say
  std::string source;                      // where it was read, for people ("logind", "GNOME", ...)
  friend bool operator==(const PowerAssertionRecord&, const PowerAssertionRecord&) = default;
};

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;

  // The records in order; none when no source could be asked at all.
  virtual std::optional<std::vector<PowerAssertionRecord>> assertions() const = 0;

  static const PowerAssertions& current() { return currentService<PowerAssertions>(system()); }
  static const PowerAssertions& system();
};

using ScopedPowerAssertions = ScopedService<PowerAssertions>;

}  // namespace vorn
