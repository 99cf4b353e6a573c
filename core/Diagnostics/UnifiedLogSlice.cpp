#include "Diagnostics/UnifiedLogSlice.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/JSON/Iso8601.hpp"
#include "Infra/JSON/JsonWriter.hpp"
#include "Platform/Clock.hpp"
#include "Platform/SystemLogStore.hpp"

namespace vorn::UnifiedLogSlice {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// What the worker hands back. The caller and the worker each hold it, so a worker that
// finishes after its caller gave up writes into a box only it still owns.
struct Box {
  std::mutex lock;
  std::optional<std::string> data;
  std::optional<std::string> failure;
  std::int64_t count = 0;
  // Stopped by the worker when it is done; the caller's wait ends on it.
  std::stop_source done;
};

// The time-out as the caller waits it: whole seconds for the text, and whether it is
// unbounded. Converting NaN, infinities or values past 2^63 to an integer is undefined
// behaviour, so they are settled here first.
struct Timeout {
  std::int64_t wholeSeconds = 0;
  bool unbounded = false;
  double seconds = 0;
};

Timeout settle(double timeout) {
  constexpr double twoTo63 = 9223372036854775808.0;
  if (std::isnan(timeout) || timeout < -twoTo63) return {};
  if (timeout >= twoTo63) return {0, true, timeout};
  return {static_cast<std::int64_t>(std::trunc(timeout)), false, timeout};
}

// The instant `seconds` after `now`, held inside the clock's range: never before now, and
// saturated at the clock's end for a time-out the clock cannot count to.
ClockInstant deadlineAfter(ClockInstant now, const Timeout& timeout) {
  constexpr auto end = nanoseconds::max();
  if (timeout.unbounded) return ClockInstant{end};
  if (!(timeout.seconds > 0)) return now;
  const double remaining = static_cast<double>((end - now.sinceStart).count());
  const double wanted = timeout.seconds * 1e9;
  if (wanted >= remaining) return ClockInstant{end};
  return now + nanoseconds(static_cast<std::int64_t>(wanted));
}

std::string_view levelText(SystemLogEntry::Level level) {
  switch (level) {
    case SystemLogEntry::Level::notice: return "notice";
    case SystemLogEntry::Level::error: return "error";
    case SystemLogEntry::Level::fault: return "fault";
    default: return {};
  }
}

// One entry's line with its line feed; none when the writer cannot make it (a date
// outside the years ISO 8601 text can carry).
std::optional<std::string> lineOf(const SystemLogEntry& entry, std::string_view level) {
  const std::optional<std::string> ts = iso8601::format(Date::fromSystemClock(entry.date));
  if (!ts) return std::nullopt;
  JsonWriter writer(JsonEncodingOptions{.sortedKeys = true, .escapeSlashes = true});
  writer.beginObject();
  writer.writeKey("category");
  writer.writeString(entry.category);
  writer.writeKey("level");
  writer.writeString(level);
  writer.writeKey("message");
  writer.writeString(entry.message);
  writer.writeKey("process");
  writer.writeString(entry.process);
  writer.writeKey("subsystem");
  writer.writeString(entry.subsystem);
  writer.writeKey("ts");
  writer.writeString(*ts);
  writer.endObject();
  std::string line = std::move(writer).take();
  line.push_back('\n');
  return line;
}

// `hours` hours before `now`, worked out in floating point so that no count of hours
// overflows, and held inside the clock's range.
system_clock::time_point periodStart(system_clock::time_point now, std::int64_t hours) {
  using Ticks = system_clock::duration;
  const double ticksPerSecond = static_cast<double>(Ticks::period::den) / static_cast<double>(Ticks::period::num);
  const double start = static_cast<double>(now.time_since_epoch().count()) -
                       static_cast<double>(hours) * 3600.0 * ticksPerSecond;
  constexpr double twoTo63 = 9223372036854775808.0;
  if (start <= -twoTo63) return system_clock::time_point::min();
  if (start >= twoTo63) return system_clock::time_point::max();
  return system_clock::time_point(Ticks(static_cast<Ticks::rep>(start)));
}

std::string errorText(const std::string& domain, std::int64_t code) { return domain + "#" + std::to_string(code); }

void work(Box& box, SystemLogStore& store, const std::string& subsystem, std::int64_t hours, std::int64_t limit) {
  std::string lines;
  std::int64_t count = 0;
  std::optional<std::string> failure;
  try {
    std::unique_ptr<SystemLogStore::Reader> reader = store.open();
    const system_clock::time_point from = periodStart(system_clock::now(), hours);
    const std::int64_t effectiveLimit = limit < 1 ? 1 : limit;
    reader->entries(subsystem, from, [&](const SystemLogEntry& entry) {
      if (entry.kind != SystemLogEntry::Kind::logMessage || entry.subsystem != subsystem) return true;
      const std::string_view level = levelText(entry.level);
      if (level.empty()) return true;
      if (std::optional<std::string> line = lineOf(entry, level)) lines += *line;
      ++count;
      return count < effectiveLimit;
    });
  } catch (const SystemLogStoreError& error) {
    failure = errorText(error.domain(), error.code());
  } catch (const std::bad_alloc&) {
    failure = errorText("NSPOSIXErrorDomain", ENOMEM);
  }
  std::lock_guard guard(box.lock);
  if (failure) {
    box.failure = std::move(failure);
  } else {
    box.data = std::move(lines);
    box.count = count;
  }
}

}  // namespace

Outcome collect(std::string_view subsystem, std::int64_t hours, double timeout, std::int64_t limit) {
  const Timeout settled = settle(timeout);
  const ContinuousClock& clock = ContinuousClock::current();
  const ClockInstant deadline = deadlineAfter(clock.now(), settled);

  auto box = std::make_shared<Box>();
  try {
    DetachedTask<void> worker([box, store = SystemLogStore::current(), subsystem = std::string(subsystem), hours,
                               limit] {
      // Signals the end whatever happens, so the caller never waits out its time-out for
      // a worker that is gone.
      struct Signal {
        Box& box;
        ~Signal() { box.done.request_stop(); }
      } signal{*box};
      work(*box, *store, subsystem, hours, limit);
    });
  } catch (const std::system_error& error) {
    // No thread to read on: the system's error, as the store's would read.
    return Outcome{std::nullopt, errorText("NSPOSIXErrorDomain", error.code().value()), 0};
  }

  const bool timedOut = clock.sleepUntil(deadline, box->done.get_token());
  if (timedOut) {
    return Outcome{std::nullopt, "timeout after " + std::to_string(settled.wholeSeconds) + "s", 0};
  }
  std::lock_guard guard(box->lock);
  if (box->failure) return Outcome{std::nullopt, box->failure, 0};
  return Outcome{std::move(box->data), std::nullopt, box->count};
}

}  // namespace vorn::UnifiedLogSlice
