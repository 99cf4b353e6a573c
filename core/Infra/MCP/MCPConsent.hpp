#pragma once
// The user's switch that lets AI assistants read the meeting library: "state.json" in the
// "mcp" folder of the library folder. The server reads it at start-up and before every
// tool call; the desktop application switches it. A missing, unreadable or malformed
// file means off. No state in memory: every call reads or replaces the file, so any
// thread and any process may call; the atomic replacement keeps readers from ever seeing
// half a file.

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "Infra/Date.hpp"

namespace vorn::MCPConsent {

struct State {
  bool enabled = false;
  // When access was last switched on; absent in files written without it.
  std::optional<Date> enabledAt;

  static State off() { return State{}; }
  friend bool operator==(const State&, const State&) = default;
};

// Thrown by authorize() when access is off.
struct ConsentError : std::runtime_error {
  // The one text by which the assistant learns that access is off.
  static constexpr const char* agentMessage =
      "Vorn's MCP access is currently turned off, so no meeting data can be read.\n"
      "Ask the user to open Vorn \u2192 Settings \u2192 MCP and turn on \"Allow AI assistants to read meeting data\".";
  ConsentError() : std::runtime_error(agentMessage) {}
};

// `root` is the library folder; absent means the default one (VornPaths::applicationSupport).
// The "mcp" folder of the library folder; nothing is created.
std::filesystem::path directory(const std::optional<std::filesystem::path>& root = std::nullopt);
// The stored state, or State::off() when the file is missing or not a valid document:
// an object whose "enabled" is a JSON boolean and whose "enabledAt", when present and not
// null, is a number (seconds since 2001-01-01T00:00:00Z). Never throws.
State current(const std::optional<std::filesystem::path>& root = std::nullopt);
bool isEnabled(const std::optional<std::filesystem::path>& root = std::nullopt);
// Returns when access is on; throws ConsentError otherwise.
void authorize(const std::optional<std::filesystem::path>& root = std::nullopt);
// Switches access on and returns the state in force. An enabled file is left untouched;
// otherwise {"enabled":true,"enabledAt":now} is written. Throws on a write failure.
State enable(const std::optional<std::filesystem::path>& root = std::nullopt);
// Writes {"enabled":false}. Throws on a write failure.
void disable(const std::optional<std::filesystem::path>& root = std::nullopt);
// Creates the folder, replaces the file atomically, then makes it owner-only (0600; a
// failure of that last step is ignored). A file in its place that is no consent file is
// set aside first; one that could not be read for a passing reason (EMFILE, EIO) fails
// the write. Throws std::filesystem::filesystem_error; after a failure the previous file
// is unchanged.
void write(const State& state, const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace vorn::MCPConsent
