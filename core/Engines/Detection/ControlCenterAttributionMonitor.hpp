#pragma once
// Which applications the system reports as capturing the screen, as bundle identifiers,
// learnt by following the system log's sensor-indicator messages live: the log command
// runs as a child process and every line that says "attributions changed to " replaces
// what is known. An identifier stays reported while the latest such line lists it, and
// for `removalDelay` seconds after the last line that listed it.
//
// The monitor answers nothing until a matching line has arrived since the log command was
// (re)started, and also when the command cannot run at all (it is absent on Linux, so
// there the monitor always answers nothing). A command that ends is started again by the
// first current() at least 30 seconds after the previous attempt, from a cleared state.
// Releasing the monitor terminates the command.
//
// current() may be called from any thread, concurrently; output is taken on the child's
// reader thread. One lock guards the state; it is never held while waiting for the child.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/Date.hpp"

namespace vorn {

class ControlCenterAttributionMonitor {
 public:
  // The log command and its arguments: "stream", "--style", "compact", "--predicate" and
  // the predicate that selects Control Center's attribution messages.
  static constexpr std::string_view kLogCommand = "/usr/bin/log";
  static const std::vector<std::string>& logArguments();
  static constexpr double kRelaunchBackoff = 30;

  struct Options {
    std::filesystem::path executable{kLogCommand};
    std::vector<std::string> arguments = logArguments();
    // The present date, read when a line arrives.
    std::function<Date()> wallClock = [] { return Date::now(); };
  };

  // Starts nothing: the first current() starts the log command.
  explicit ControlCenterAttributionMonitor(double removalDelay);
  ControlCenterAttributionMonitor(double removalDelay, Options options);
  ~ControlCenterAttributionMonitor();
  ControlCenterAttributionMonitor(const ControlCenterAttributionMonitor&) = delete;
  ControlCenterAttributionMonitor& operator=(const ControlCenterAttributionMonitor&) = delete;

  // The identifiers capturing the screen at `now`, sorted ascending and without
  // duplicates; none while nothing is known. Starts the log command when it is due.
  std::optional<std::vector<std::string>> current(Date now);

  // The sorted, distinct identifiers after "scr:" in the list that follows "attributions
  // changed to " in the line; none when the line has no such marker.
  static std::optional<std::vector<std::string>> screenCaptureBundles(std::string_view logLine);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn
