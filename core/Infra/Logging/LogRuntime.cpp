#include "Infra/Logging/LogRuntime.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "Infra/Logging/VornLog.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn {

namespace {

SystemLogType systemLogType(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return SystemLogType::debug;
    case LogLevel::info: return SystemLogType::info;
    case LogLevel::notice: return SystemLogType::defaultType;
    case LogLevel::warning: return SystemLogType::error;
    case LogLevel::error: return SystemLogType::error;
    case LogLevel::fault: return SystemLogType::fault;
  }
  return SystemLogType::defaultType;
}

void writeToStandardError(LogLevel level, LogCategory category, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  line.push_back('[');
  line.append(logTagValue(level));
  line.push_back(' ');
  line.append(rawValue(category));
  line.append("] ");
  line.append(message);
  line.push_back('\n');
  // stderr is unbuffered: the whole line goes out in one write, under the stream's lock,
  // so lines from several threads never mix. A failed write is of no consequence here.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A store that found its file unreadable moved it aside before writing a new one: the
// log is where the user or support learns where the old content went.
void logSetAside(const std::filesystem::path& file, const std::filesystem::path& aside) {
  VornLog::persistence.warning("file.setAsideUnreadable", {{"file", LogValue::path(file)}, {"aside", LogValue::path(aside)}});
}

// A setting changed while its file could not be read lives only in memory until the next
// good read: should the process end first, the log is the one trace of it.
void logDeferredWrite(const std::filesystem::path& file) {
  VornLog::persistence.warning("settings.writeDeferred", {{"file", LogValue::path(file)}});
}

// The name of a setting, logged as a word: the program's own keys ("vorn.exportFormat")
// are short words of ASCII letters, digits, dots, '_' and '-'. Any other key is not the
// program's to show and is logged as "*".
struct SettingName {
  std::string_view key;
};

std::string_view logTagValue(SettingName name) {
  constexpr std::size_t kLongest = 64;
  const bool word = !name.key.empty() && name.key.size() <= kLongest &&
                    std::all_of(name.key.begin(), name.key.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
                    });
  return word ? name.key : "*";
}

// A setting the store could not write: the first failure is a warning (the store tries
// again); a change still unwritten when the store goes is lost, and the log is where the
// user or support learns which setting did not stick. Never the value.
void logUnwrittenChange(UnwrittenChange what, const std::filesystem::path& file, std::string_view key,
                        std::error_code error) {
  LogMetadata metadata{{"file", LogValue::path(file)}, {"key", LogValue::tag(SettingName{key})},
                       {"error", LogValue::error(error)}};
  switch (what) {
    case UnwrittenChange::writeFailed: VornLog::persistence.warning("settings.writeFailed", std::move(metadata)); break;
    case UnwrittenChange::notSaved: VornLog::persistence.error("settings.notSaved", std::move(metadata)); break;
  }
}

// A file or folder of the user's that stays open to other users: the log is where the user
// or support learns which one, and why.
void logNotMadePrivate(const std::filesystem::path& root, const std::filesystem::path& relative, std::error_code error) {
  VornLog::persistence.warning("file.notMadePrivate", {{"folder", LogValue::path(root)},
                                                       {"file", LogValue::path(root / relative)},
                                                       {"error", LogValue::error(error)}});
}

// Installed as the program starts, before any store can load, in every program that logs.
[[maybe_unused]] const bool setAsideLogged = (setSetAsideObserver(&logSetAside), true);
[[maybe_unused]] const bool deferredWritesLogged = (setDeferredWriteObserver(&logDeferredWrite), true);
[[maybe_unused]] const bool unwrittenChangesLogged = (setUnwrittenChangeObserver(&logUnwrittenChange), true);
[[maybe_unused]] const bool notMadePrivateLogged = (setNotMadePrivateObserver(&logNotMadePrivate), true);

}  // namespace

LogRuntime& LogRuntime::shared() {
  // Never destroyed: code may log from static destructors, after main has returned.
  static LogRuntime* const runtime =
      new LogRuntime(LogConfiguration::defaultFor(detectedLogHost()), VornLog::subsystem());
  return *runtime;
}

LogRuntime::LogRuntime(LogConfiguration configuration, std::string subsystem) : config_(std::move(configuration)) {
  fileSinkOn_.store(config_.fileSink);
  mirrorOn_.store(config_.stderrMirror);
  signposters_.reserve(allLogCategories.size());
  for (LogCategory category : allLogCategories) {
    signposters_.emplace_back(SystemLogChannel{subsystem, std::string(rawValue(category))});
  }
}

void LogRuntime::configure(const LogConfiguration& configuration) {
  std::lock_guard guard(lock_);
  if (sink_ && (sink_->currentURL() != configuration.fileSinkDirectory / RollingFileLogSink::currentFileName ||
                !configuration.fileSink)) {
    sink_->close();
    sink_.reset();
  }
  config_ = configuration;
  fileSinkOn_.store(config_.fileSink, std::memory_order_relaxed);
  mirrorOn_.store(config_.stderrMirror, std::memory_order_relaxed);
}

LogConfiguration LogRuntime::configuration() const {
  std::lock_guard guard(lock_);
  return config_;
}

bool LogRuntime::wouldEmit(LogCategory category, LogLevel level, bool persist) const {
  return mirrorOn_.load(std::memory_order_relaxed) || (persist && fileSinkOn_.load(std::memory_order_relaxed)) ||
         SystemLog::current().isEnabled(channel(category), systemLogType(level));
}

void LogRuntime::emit(const LogEvent& event, bool persist) {
  // The cheap filters come first, so an event no sink wants builds no text at all.
  const SystemLogChannel& eventChannel = channel(event.category);
  SystemLog& systemLog = SystemLog::current();
  const SystemLogType type = systemLogType(event.level);
  const bool toSystemLog = systemLog.isEnabled(eventChannel, type);
  if (!toSystemLog && !mirrorOn_.load(std::memory_order_relaxed) &&
      !(persist && fileSinkOn_.load(std::memory_order_relaxed))) {
    return;
  }

  std::string message;
  if (toSystemLog) {
    message = event.message();
    systemLog.log(eventChannel, type, message);
  }

  bool mirror = false;
  std::shared_ptr<RollingFileLogSink> sink;
  {
    std::lock_guard guard(lock_);
    mirror = config_.stderrMirror;
    if (persist && config_.fileSink) {
      if (!sink_) sink_ = std::make_shared<RollingFileLogSink>(config_.fileSinkDirectory, config_.fileSinkMaxBytes);
      sink = sink_;
    }
  }
  if (sink) sink->write(event);
  if (mirror) {
    if (!toSystemLog) message = event.message();
    writeToStandardError(event.level, event.category, message);
  }
}

std::vector<std::filesystem::path> LogRuntime::sinkURLs() const {
  std::lock_guard guard(lock_);
  std::vector<std::filesystem::path> urls;
  if (!config_.fileSink) return urls;
  for (std::string_view name : {RollingFileLogSink::currentFileName, RollingFileLogSink::rotatedFileName}) {
    std::filesystem::path file = config_.fileSinkDirectory / name;
    std::error_code error;
    if (std::filesystem::exists(file, error)) urls.push_back(std::move(file));
  }
  return urls;
}

void LogRuntime::purge() {
  std::shared_ptr<RollingFileLogSink> sink;
  std::filesystem::path directory;
  {
    std::lock_guard guard(lock_);
    sink = sink_;
    directory = config_.fileSinkDirectory;
  }
  if (sink) {
    sink->purge();
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(directory / RollingFileLogSink::currentFileName, ignored);
  std::filesystem::remove(directory / RollingFileLogSink::rotatedFileName, ignored);
}

void LogRuntime::closeFileSink() {
  std::shared_ptr<RollingFileLogSink> sink;
  {
    std::lock_guard guard(lock_);
    sink = sink_;
  }
  if (sink) sink->close();
}

const LogSignposter& LogRuntime::signposter(LogCategory category) const {
  return signposters_[static_cast<std::size_t>(category)];
}

const SystemLogChannel& LogRuntime::channel(LogCategory category) const { return signposter(category).channel(); }

}  // namespace vorn
