#pragma once
// Which log sinks are on, and where the rolling file lives. Plain value.

#include <cstdint>
#include <filesystem>

#include "Infra/Logging/LogHost.hpp"

namespace vorn {

struct LogConfiguration {
  LogHost host = LogHost::cli;
  // Whether persisted events go to the rolling file.
  bool fileSink = false;
  // Whether every event, persisted or not, is mirrored to standard error.
  bool stderrMirror = false;
  std::filesystem::path fileSinkDirectory;
  // The size limit of the current log file; the sink raises anything below 1024 to 1024.
  std::int64_t fileSinkMaxBytes = 10 * 1024 * 1024;

  // The configuration of a kind of process:
  //   app:   file on,  mirror off, the log folder (VornPaths::logsRoot)
  //   cli:   file off, mirror on,  the log folder
  //   tests: file off, mirror off, "vorn-logs-tests" in the temporary folder
  // VORN_LOG_FILE and VORN_LOG_STDERR, when present, override the two switches: on
  // unless the value is "0" or empty. Reads the environment at each call.
  static LogConfiguration defaultFor(LogHost host);

  friend bool operator==(const LogConfiguration&, const LogConfiguration&) = default;
};

}  // namespace vorn
