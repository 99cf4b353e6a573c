#pragma once
// Copies the recent notice-and-above messages the program wrote to the system log back
// out of it, as JSON lines for the diagnostics archive. The store (SystemLogStore::current())
// is read on a worker thread of its own; the caller waits for it on the continuous clock in
// force (ContinuousClock::current()) at most the given time. A worker that overruns is not
// stopped: it runs to its end on its own copies of everything and its result is dropped.
//
// One line per entry: a compact JSON object with sorted keys ("category", "level",
// "message", "process", "subsystem", "ts"), every value a string, "/" written "\/", "ts"
// the entry's date in UTC whole seconds ("2025-03-07T09:05:03Z"), then a line feed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::UnifiedLogSlice {

// The line limit of the diagnostics archive.
inline constexpr std::int64_t defaultLimit = 20000;

struct Outcome {
  // The lines; none when the slice was skipped, empty when nothing matched.
  std::optional<std::string> data;
  // Why there is no data: "timeout after <whole seconds>s" or the store's error as
  // "<domain>#<code>"; none when the worker finished in time without failure.
  std::optional<std::string> skipReason;
  // The entries of level notice or above that were read (a line that could not be made
  // still counts); 0 when skipped.
  std::int64_t entryCount = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The messages of `subsystem` of level notice, error or fault from the last `hours` hours,
// oldest first, at most `limit` of them (at least one: a limit below 1 counts as 1), so
// at the limit the newest entries of the period are left out. Blocks the calling thread
// until the worker ends or `timeout` seconds pass on the continuous clock.
//
// The time-out counts in whole seconds toward zero for its text; NaN and anything below
// -2^63 s count as 0 s, a time-out of 0 s or less returns at once unless the worker has
// already ended, and 2^63 s or more (infinity too) waits for the worker however long it
// takes. Never throws; any thread.
Outcome collect(std::string_view subsystem, std::int64_t hours, double timeout, std::int64_t limit);

}  // namespace vorn::UnifiedLogSlice
