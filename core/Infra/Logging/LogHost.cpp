#include "Infra/Logging/LogHost.hpp"

#include <string>

#include "Infra/Logging/VornLog.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

std::string_view rawValue(LogHost host) {
  switch (host) {
    case LogHost::app: return "app";
    case LogHost::cli: return "cli";
    case LogHost::tests: return "tests";
  }
  return "cli";
}

std::optional<LogHost> logHostFromRawValue(std::string_view raw) {
  for (LogHost host : {LogHost::app, LogHost::cli, LogHost::tests}) {
    if (rawValue(host) == raw) return host;
  }
  return std::nullopt;
}

LogHost detectedLogHost() {
  const ProcessInfo& process = ProcessInfo::current();
  // Presence alone marks a test run; the values are not read. GoogleTest sets no
  // variable of its own, so our test binaries are recognised by their name below.
  if (process.environment("XCTestConfigurationFilePath")) {
    return LogHost::tests;
  }
  const std::string name = process.processName();
  if (name.starts_with("xctest") || name.ends_with("PackageTests") || name.ends_with(".xctest")) {
    return LogHost::tests;
  }
  const std::optional<std::string> bundle = process.bundleIdentifier();
  if (!bundle) return LogHost::cli;
  if (*bundle != VornLog::applicationBundleIdentifier) return LogHost::cli;
  return name == "Vorn" ? LogHost::app : LogHost::cli;
}

}  // namespace vorn
