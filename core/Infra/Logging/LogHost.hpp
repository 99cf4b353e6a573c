#pragma once
// The kind of process that logs: the desktop application, a command-line tool such as the
// MCP server, or a test run. It decides which log sinks are on by default.

#include <optional>
#include <string_view>

namespace vorn {

enum class LogHost : unsigned char { app, cli, tests };

// "app", "cli" or "tests"; also the host's log tag.
std::string_view rawValue(LogHost host);
std::optional<LogHost> logHostFromRawValue(std::string_view raw);
inline std::string_view logTagValue(LogHost host) { return rawValue(host); }

// The kind of the running process, from ProcessInfo::current(): a test run when a test
// runner's marker variable is present or the process name looks like a test binary
// (ends with "PackageTests", begins with "xctest", ends with ".xctest"); otherwise the
// application when it runs under the application's bundle identifier with the name
// "Vorn"; otherwise a command-line tool.
LogHost detectedLogHost();

}  // namespace vorn
