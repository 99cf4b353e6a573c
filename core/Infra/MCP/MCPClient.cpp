/*
 * Maps each client to its fixed texts and home-relative paths by switching on the stored case. A
 * new client needs an entry in allCases and in each switch, or lookup misses it and its texts and
 * paths come back empty.
 */
#include "Infra/MCP/MCPClient.hpp"

#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

std::filesystem::path home() { return ProcessInfo::current().homeDirectory(); }

}  // namespace

// Searches by way of rawValue(), so the two directions cannot disagree. The match is exact:
// "claudecode" finds nothing.
std::optional<MCPClient> MCPClient::fromRawValue(std::string_view raw) {
  for (Case value : allCases) {
    if (MCPClient(value).rawValue() == raw) return MCPClient(value);
  }
  return std::nullopt;
}

std::string MCPClient::rawValue() const {
  switch (value_) {
    case claudeCode: return "claudeCode";
    case claudeDesktop: return "claudeDesktop";
  }
  // Reached only when the value is none of the listed cases.
  return {};
}

std::string MCPClient::displayName() const {
  switch (value_) {
    case claudeCode: return "Claude Code";
    case claudeDesktop: return "Claude Desktop";
  }
  return {};
}

std::string MCPClient::abbreviation() const {
  switch (value_) {
    case claudeCode: return "CC";
    case claudeDesktop: return "CD";
  }
  return {};
}

std::filesystem::path MCPClient::configURL() const {
  switch (value_) {
    case claudeCode: return home() / ".claude.json";
    case claudeDesktop: return home() / "Library/Application Support/Claude/claude_desktop_config.json";
  }
  return {};
}

std::vector<std::filesystem::path> MCPClient::configTraces() const {
  switch (value_) {
    case claudeCode: return {home() / ".claude.json", home() / ".claude"};
    // This folder also holds the file configURL() names, so it can be a trace before that file
    // exists.
    case claudeDesktop: return {home() / "Library/Application Support/Claude"};
  }
  return {};
}

std::optional<std::string> MCPClientPresence::tracePath() const {
  // get_if gives null for the other alternatives, where std::get would throw.
  if (const auto* trace = std::get_if<TraceOnly>(&value_)) return trace->path;
  return std::nullopt;
}

}  // namespace vorn
