/*
 * Runs a log command and keeps track of which bundle identifiers its lines name as capturing the
 * screen. current() drives it: each call starts the command if needed and answers from what has
 * arrived so far. Output comes in through a callback, where consume() cuts it into lines and
 * ingestLocked() stores what screenCaptureBundles() reads from them. Both sides meet in State,
 * under its lock. An answer of none means that no matching line has come since the latest launch,
 * while an empty list means that the command reported no capture.
 */
#include "Engines/Detection/ControlCenterAttributionMonitor.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "Infra/Text/TextTrimming.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Platform/ChildProcess.hpp"

namespace vorn {

namespace {
constexpr std::string_view kMarker = "attributions changed to ";
constexpr std::string_view kScreenPrefix = "scr:";
}  // namespace

// Shared by the callers of current() and the output callback. The two constants need no lock; the
// members after `lock` are used only while it is held.
struct ControlCenterAttributionMonitor::State {
  const double removalDelay;
  const Options options;

  std::mutex lock;
  std::unique_ptr<ChildProcess> process;
  // Output not yet split into lines; the first `scanned` bytes hold no line feed.
  std::string buffer;
  std::size_t scanned = 0;
  // The identifiers of the latest matching line, which replaces the earlier set as a whole.
  std::set<std::string> lastState;
  // When each identifier was last named, so that one missing from the latest line can linger for a
  // while.
  std::map<std::string, Date> lastMentioned;
  // Tells a state not yet known from a known empty one.
  bool everReceivedLine = false;
  std::optional<Date> lastLaunchAttempt;
  // Counts launches, so that late output of an earlier command changes nothing.
  std::uint64_t launch = 0;

  State(double delay, Options opts) : removalDelay(delay), options(std::move(opts)) {}

  // Starts the command when none runs and the back-off has passed. Returns the command
  // it replaces, which the caller releases after unlocking (its reader may be waiting
  // for this lock).
  std::unique_ptr<ChildProcess> ensureRunningLocked(Date now, const std::shared_ptr<State>& self) {
    if (process && process->isRunning()) return nullptr;
    // The time runs from the last attempt, failed ones included, so a command that cannot start is
    // not tried again on every call.
    if (lastLaunchAttempt && now.timeIntervalSinceReferenceDate - lastLaunchAttempt->timeIntervalSinceReferenceDate <
                                 kRelaunchBackoff) {
      return nullptr;
    }
    lastLaunchAttempt = now;
    // What the earlier command reported no longer counts: current() gives none until the new one
    // delivers a matching line.
    everReceivedLine = false;
    lastState.clear();
    lastMentioned.clear();
    buffer.clear();
    scanned = 0;
    const std::uint64_t thisLaunch = ++launch;

    std::unique_ptr<ChildProcess> previous = std::move(process);
    // A strong reference in the callback could keep State alive through the very process it owns.
    std::weak_ptr<State> weak = self;
    try {
      process = ChildProcessLauncher::current().launch({
          .executable = options.executable,
          .arguments = options.arguments,
          .onOutput =
              [weak, thisLaunch](std::string_view bytes) {
                if (auto state = weak.lock()) state->consume(bytes, thisLaunch);
              },
          .onExit = nullptr,
      });
    } catch (const std::exception&) {
      process = nullptr;
    }
    return previous;
  }

  void consume(std::string_view bytes, std::uint64_t fromLaunch) {
    if (bytes.empty()) return;
    std::lock_guard guard(lock);
    if (fromLaunch != launch) return;
    buffer.append(bytes);
    std::size_t start = 0;
    // Only new bytes are searched. With "ab" kept and scanned at 2, the arrival of "c\nd" finds
    // the feed at 3, yields the line "abc" and keeps "d", with scanned at 1.
    for (std::size_t feed = buffer.find('\n', scanned); feed != std::string::npos;
         feed = buffer.find('\n', start)) {
      const std::string_view line(buffer.data() + start, feed - start);
      // Checked on whole lines, so a multi-byte character split between two deliveries is not
      // rejected.
      if (Unicode::isValidUTF8(line)) ingestLocked(line, options.wallClock());
      start = feed + 1;
    }
    // Erased only after the loop, because `line` and `start` refer to positions in the buffer.
    buffer.erase(0, start);
    scanned = buffer.size();
  }

  void ingestLocked(std::string_view line, Date now) {
    const auto ids = screenCaptureBundles(line);
    // A line without the marker leaves the state as it was.
    if (!ids) return;
    everReceivedLine = true;
    lastState = std::set<std::string>(ids->begin(), ids->end());
    for (const std::string& id : *ids) lastMentioned[id] = now;
  }
};

// The predicate asks for the same words as kMarker, so the two must change together.
const std::vector<std::string>& ControlCenterAttributionMonitor::logArguments() {
  static const std::vector<std::string> arguments{
      "stream", "--style", "compact", "--predicate",
      "subsystem == \"com.apple.controlcenter\" && category == \"sensor-indicators\" && "
      "eventMessage CONTAINS \"attributions changed to\""};
  return arguments;
}

ControlCenterAttributionMonitor::ControlCenterAttributionMonitor(double removalDelay)
    : ControlCenterAttributionMonitor(removalDelay, Options()) {}

ControlCenterAttributionMonitor::ControlCenterAttributionMonitor(double removalDelay, Options options)
    : state_(std::make_shared<State>(removalDelay, std::move(options))) {}

ControlCenterAttributionMonitor::~ControlCenterAttributionMonitor() {
  // Moved out under the lock but released after it, since the reader may be waiting for that lock
  // in consume().
  std::unique_ptr<ChildProcess> process;
  {
    std::lock_guard guard(state_->lock);
    process = std::move(state_->process);
  }
  // Terminates the command and waits for its reader, whose late output finds the launch
  // count moved on or the state gone.
  process.reset();
}

std::optional<std::vector<std::string>> ControlCenterAttributionMonitor::current(Date now) {
  // Declared outside the locked block, so that a replaced command is destroyed after unlocking.
  std::unique_ptr<ChildProcess> retired;
  std::optional<std::vector<std::string>> result;
  {
    std::lock_guard guard(state_->lock);
    retired = state_->ensureRunningLocked(now, state_);
    if (state_->everReceivedLine) {
      // With a delay of 3 s, an identifier named at 10 s and missing from a line at 11 s is still
      // reported at 13 s, but not later.
      std::erase_if(state_->lastMentioned, [&](const auto& entry) {
        return now.timeIntervalSinceReferenceDate - entry.second.timeIntervalSinceReferenceDate > state_->removalDelay;
      });
      // Identifiers of the latest line stay however old that line is; the delay only adds those
      // that dropped out.
      std::set<std::string> ids = state_->lastState;
      for (const auto& entry : state_->lastMentioned) ids.insert(entry.first);
      result = std::vector<std::string>(ids.begin(), ids.end());
    }
  }
  return result;
}

// Cuts the text after the marker at brackets, commas and quotes and keeps the pieces that start
// with "scr:", sorted and without duplicates. For example, ["scr:com.a", "mic:com.b"] gives com.a.
// A line without the marker gives none, one without such pieces an empty list.
std::optional<std::vector<std::string>> ControlCenterAttributionMonitor::screenCaptureBundles(
    std::string_view logLine) {
  const auto marker = logLine.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view rest = logLine.substr(marker + kMarker.size());
  std::set<std::string> ids;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("[],\"");
    const std::string_view piece = detail::trimmed(rest.substr(0, cut), detail::TrimSet::blanks);
    // Skips the separator too, so the rest shrinks each round and the loop ends.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // A bare "scr:" names no application and is left out.
    if (piece.starts_with(kScreenPrefix) && piece.size() > kScreenPrefix.size()) {
      ids.emplace(piece.substr(kScreenPrefix.size()));
    }
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace vorn
