/*
 * Builds the default log setup for a kind of process: the host picks the switches and folder
 * first, then environment variables may override the switches.
 */
#include "Infra/Logging/LogConfiguration.hpp"

#include <optional>
#include <string>

#include "Infra/Logging/RollingFileLogSink.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

// A present variable switches on unless its value is exactly "0" or empty.
bool switchFromEnvironment(const ProcessInfo& process, const char* variable, bool fallback) {
  std::optional<std::string> value = process.environment(variable);
  if (!value) return fallback;
  // Other text is not interpreted, so even "false" switches on.
  return !value->empty() && *value != "0";
}

}  // namespace

LogConfiguration LogConfiguration::defaultFor(LogHost host) {
  const ProcessInfo& process = ProcessInfo::current();
  LogConfiguration config;
  config.host = host;
  config.fileSinkMaxBytes = RollingFileLogSink::defaultMaxBytes;
  switch (host) {
    case LogHost::app:
      config.fileSink = true;
      config.stderrMirror = false;
      config.fileSinkDirectory = VornPaths::logsRoot();
      break;
    case LogHost::cli:
      config.fileSink = false;
      config.stderrMirror = true;
      // Set although the file is off here, since VORN_LOG_FILE may still turn it on below.
      config.fileSinkDirectory = VornPaths::logsRoot();
      break;
    case LogHost::tests:
      config.fileSink = false;
      config.stderrMirror = false;
      config.fileSinkDirectory = process.temporaryDirectory() / "vorn-logs-tests";
      break;
  }
  // Must follow the switch, whose choices are the fallbacks: with VORN_LOG_FILE=1 and no other
  // variable, a cli process gets both file and mirror.
  config.fileSink = switchFromEnvironment(process, "VORN_LOG_FILE", config.fileSink);
  config.stderrMirror = switchFromEnvironment(process, "VORN_LOG_STDERR", config.stderrMirror);
  return config;
}

}  // namespace vorn
