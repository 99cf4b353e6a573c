/*
 * Turns each logging call into a LogEvent and hands it to the shared LogRuntime. The six level
 * methods differ only in level and in whether the caller may choose `persist`; they all meet in
 * log(), which asks the runtime first and builds the record after. Signpost calls skip that path
 * and go to the signposter of the logger's category.
 */
#include "Infra/Logging/VornLogger.hpp"

#include "Infra/Logging/LogRuntime.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/ShortID.hpp"

namespace vorn {

void VornLogger::log(LogLevel level, LogStaticText event, LogMetadata&& metadata, const std::optional<UUID>& meeting,
                     bool persist) const {
  LogRuntime& runtime = LogRuntime::shared();
  // Asked before the clock is read or the record is built, so an event nobody wants costs little
  // more than the metadata its caller already made.
  if (!runtime.wouldEmit(category_, level, persist)) return;
  // The thread's binding must be read here, on the calling thread. An explicit meeting wins over
  // it, but passing none cannot suppress it.
  std::optional<UUID> owner = meeting ? meeting : VornLog::meetingID();
  // `metadata` is moved from here and must not be read afterwards.
  LogEvent record{Date::now(), level, category_, std::nullopt, event, std::move(metadata)};
  if (owner) record.meeting = ShortID::of(*owner);
  runtime.emit(record, persist);
}

void VornLogger::debug(LogStaticText event, LogMetadata metadata, std::optional<UUID> meeting, bool persist) const {
  log(LogLevel::debug, event, std::move(metadata), meeting, persist);
}

void VornLogger::info(LogStaticText event, LogMetadata metadata, std::optional<UUID> meeting, bool persist) const {
  log(LogLevel::info, event, std::move(metadata), meeting, persist);
}

void VornLogger::notice(LogStaticText event, LogMetadata metadata, std::optional<UUID> meeting, bool persist) const {
  log(LogLevel::notice, event, std::move(metadata), meeting, persist);
}

// There is no `persist` parameter from this level up: true is fixed, so a caller cannot keep a
// warning, error or fault out of the file.
void VornLogger::warning(LogStaticText event, LogMetadata metadata, std::optional<UUID> meeting) const {
  log(LogLevel::warning, event, std::move(metadata), meeting, true);
}

void VornLogger::error(LogStaticText event, LogMetadata metadata, std::optional<UUID> meeting) const {
  log(LogLevel::error, event, std::move(metadata), meeting, true);
}

void VornLogger::fault(LogStaticText event, LogMetadata metadata, std::optional<UUID> meeting) const {
  log(LogLevel::fault, event, std::move(metadata), meeting, true);
}

LogInterval VornLogger::beginInterval(LogStaticText name) const {
  const LogSignposter& signposter = LogRuntime::shared().signposter(category_);
  // The id tells overlapping intervals of the same name apart, so the one given to the begin call
  // also goes into the returned LogInterval.
  SignpostID id = signposter.makeSignpostID();
  signposter.beginInterval(name.text(), id, "");
  return LogInterval(signposter, name, id);
}

void VornLogger::signpostEvent(LogStaticText name, const LogMetadata& metadata) const {
  // This record is never emitted; it exists so that message() can format the metadata for the
  // signpost.
  LogEvent record{Date::now(), LogLevel::debug, category_, std::nullopt, name, metadata};
  LogRuntime::shared().signposter(category_).emitEvent(name.text(), SignpostID::exclusive(), record.message());
}

}  // namespace vorn
