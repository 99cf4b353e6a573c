#pragma once
// The running applications, asked by process id, by identifier or by the name a desktop
// service knows an application by.
//
// On Linux every process is read from /proc, and its identifier is its Flatpak
// application id or, without one, its executable's name, mapped to the identifier of a
// known client where the table of Linux/ClientIdentity.hpp has one, else kept as it is. A
// name alone (a Flatpak id, a desktop-file id, an executable's name or path) gives an
// identifier only through that table.
//
// Code reaches it through RunningApplications::current() (ScopedRunningApplications in
// tests). Safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;

  // The identifier of the application running as `pid`; none when no such process runs
  // or it has no identifier.
  virtual std::optional<std::string> bundleIdentifier(std::int32_t pid) const = 0;
  // The process ids of every running application with this identifier, ascending.
  virtual std::vector<std::int32_t> processIdentifiers(std::string_view bundleIdentifier) const = 0;
  // The identifier of the application a desktop service names `applicationName` (an
  // inhibitor's holder, which comes without a process id); none when the name says nothing
  // the platform can map.
  virtual std::optional<std::string> bundleIdentifierForName(std::string_view applicationName) const = 0;

  static const RunningApplications& current() { return currentService<RunningApplications>(system()); }
  static const RunningApplications& system();
};

using ScopedRunningApplications = ScopedService<RunningApplications>;

}  // namespace vorn
