#pragma once
// Which known client a Linux process or audio stream belongs to.
//
// Linux programs carry no bundle identifier, and the catalogued clients' Linux builds set
// no "application.id" on their audio streams: what identifies them is their Flatpak
// application id or their executable's name (`zoom`, `slack`, `chrome`, ...). The table
// below maps those names to the identifiers the client catalogue matches on (so `zoom`
// becomes "us.zoom.xos"); any other name is kept as it is, so an unknown program still
// has an identifier of its own and never passes for a known client.
//
// Used by the audio process list, the running-applications service and capture's process
// list alike, so that every part of the system names a process the same way. Pure apart
// from reading /proc; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::ClientIdentity {

struct Mapping {
  enum class Kind { flatpak, executable };
  std::string_view linuxName;   // a Flatpak application id or an executable's file name
  Kind kind;
  std::string_view identifier;  // what the client catalogue knows the client by
  std::string_view client;      // the client's name, for people reading the table
};

// The one table, Flatpak ids first.
std::span<const Mapping> table();

// The table's identifier for a Flatpak id or executable name; the name itself otherwise.
std::string mapped(std::string_view linuxName);

// The identifier of an application known to a desktop service only by a name: a Flatpak
// application id, a desktop-file id ("….desktop") or an executable's name or path, as idle
// and sleep inhibitors name their holders. Only names the table knows give one: any other
// name gives none.
std::optional<std::string> applicationIdentifier(std::string_view applicationName);

// The Flatpak application id of the process: the "name" of the "[Application]" group of
// /.flatpak-info inside its root; none outside a Flatpak sandbox or when unreadable (the
// process belongs to another user, or has ended).
std::optional<std::string> flatpakApplicationID(std::int32_t pid, const std::filesystem::path& procRoot = "/proc");

// The file name of the process's executable (its /proc "exe" link, else the first word of
// its command line, else its command name); none when the process cannot be read.
std::optional<std::string> executableName(std::int32_t pid, const std::filesystem::path& procRoot = "/proc");

// What an audio stream says about its client.
struct StreamIdentity {
  std::optional<std::string> applicationID;  // "application.id"
  std::optional<std::int32_t> pid;           // "application.process.id"
  std::optional<std::string> binary;         // "application.process.binary"
};

// The stream's identifier: its own application id when it has one; else the process's
// Flatpak id or, without one, the stream's binary name, mapped through the table; none
// when the stream names none of them. Empty texts count as missing.
std::optional<std::string> resolve(const StreamIdentity& stream, const std::filesystem::path& procRoot = "/proc");

// What resolve() found and by which rule, for people checking why a program is or is not
// taken for a client.
struct Resolution {
  enum class Rule { applicationID, flatpakID, binary };
  std::string identifier;
  Rule rule;
  std::string linuxName;    // the application id, Flatpak id or binary name the rule read
  std::string_view client;  // the table's client for that name; empty when not in the table
  friend bool operator==(const Resolution&, const Resolution&) = default;
};
std::optional<Resolution> explain(const StreamIdentity& stream, const std::filesystem::path& procRoot = "/proc");

// A process's identifier: its Flatpak id or, without one, its executable's name, mapped
// through the table; none when the process cannot be read.
std::optional<std::string> resolveProcess(std::int32_t pid, const std::filesystem::path& procRoot = "/proc");

}  // namespace vorn::ClientIdentity
