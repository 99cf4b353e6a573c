#pragma once
// The MCP clients that vorn can register its server with, whether each is on this
// computer, and where each keeps its configuration; and the status the settings show for
// one client. Paths are under the current user's home folder as ProcessInfo::current()
// reports it, read at each call.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn {

class MCPClient {
 public:
  enum Case { claudeCode, claudeDesktop };

  constexpr MCPClient(Case value) : value_(value) {}

  // Every client, in the order the settings list them.
  static constexpr std::array<Case, 2> allCases{claudeCode, claudeDesktop};
  // The client whose raw value (its case name) is `raw`; none for any other text.
  static std::optional<MCPClient> fromRawValue(std::string_view raw);

  Case value() const { return value_; }
  // The case name, "claudeCode" or "claudeDesktop"; also the client's identity.
  std::string rawValue() const;
  std::string id() const { return rawValue(); }
  // The product's own name, never translated.
  std::string displayName() const;
  // Two letters for a compact badge.
  std::string abbreviation() const;
  // The client's JSON configuration file, which the installer edits.
  std::filesystem::path configURL() const;
  // Files and folders the client leaves behind once it has run, in the order they are
  // tested; the first one is what a trace-only presence shows.
  std::vector<std::filesystem::path> configTraces() const;

  friend bool operator==(const MCPClient&, const MCPClient&) = default;

 private:
  Case value_;
};

// Whether a client is on this computer: its program was found (present), it was not but
// something it leaves behind exists (traceOnly, with the client's first trace path
// written with "~" for the home folder), or neither (absent).
class MCPClientPresence {
 public:
  struct TraceOnly {
    std::string path;
    friend bool operator==(const TraceOnly&, const TraceOnly&) = default;
  };
  struct Present {
    friend bool operator==(const Present&, const Present&) = default;
  };
  struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
  };
  using Value = std::variant<TraceOnly, Present, Absent>;

  MCPClientPresence(Value value) : value_(std::move(value)) {}
  static MCPClientPresence traceOnly(std::string path) { return Value(TraceOnly{std::move(path)}); }
  static MCPClientPresence present() { return Value(Present{}); }
  static MCPClientPresence absent() { return Value(Absent{}); }

  const Value& value() const { return value_; }
  // The trace path of a traceOnly presence; none otherwise.
  std::optional<std::string> tracePath() const;
  // True for every presence but absent.
  bool isDetected() const { return !std::holds_alternative<Absent>(value_); }

  friend bool operator==(const MCPClientPresence&, const MCPClientPresence&) = default;

 private:
  Value value_;
};

// What the settings show for one client.
struct MCPClientStatus {
  MCPClient client;
  MCPClientPresence presence;
  // The client's configuration holds the "vorn" server entry.
  bool installed = false;
  // The configuration file exists but cannot be read as a JSON object.
  bool unreadableConfig = false;

  std::string id() const { return client.id(); }
  bool detected() const { return presence.isDetected(); }

  friend bool operator==(const MCPClientStatus&, const MCPClientStatus&) = default;
};

}  // namespace vorn
