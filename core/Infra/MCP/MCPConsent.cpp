#include "Infra/MCP/MCPConsent.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "Infra/VornPaths.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn::MCPConsent {

namespace fs = std::filesystem;

namespace {

fs::path stateFile(const std::optional<fs::path>& root) { return directory(root) / "state.json"; }

std::string encode(const State& state) {
  std::string text = state.enabled ? "{\"enabled\":true" : "{\"enabled\":false";
  if (state.enabledAt) {
    // Shortest text that reads back as the same double, so the instant round-trips.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, state.enabledAt->timeIntervalSinceReferenceDate);
    text += ",\"enabledAt\":";
    text.append(buffer, result.ptr);
  }
  text += '}';
  return text;
}

// The file holds one small object; anything larger is not a consent file.
constexpr std::uintmax_t kMaxStateFileBytes = 64u << 10;

std::optional<State> decode(const std::string& bytes) {
  nlohmann::json document = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  auto enabled = document.find("enabled");
  if (enabled == document.end() || !enabled->is_boolean()) return std::nullopt;
  State state;
  state.enabled = enabled->get<bool>();
  auto enabledAt = document.find("enabledAt");
  if (enabledAt != document.end() && !enabledAt->is_null()) {
    if (!enabledAt->is_number()) return std::nullopt;
    state.enabledAt = Date{enabledAt->get<double>()};
  }
  return state;
}

// A file in the switch's place that is not a consent file (a folder, a FIFO, damaged
// text) is kept beside the new one rather than written over. A read that failed for a
// passing reason (EMFILE, EIO) says nothing of the file: the write fails instead.
void setAsideIfUnreadable(const fs::path& file) {
  try {
    if (decode(readFile(file, kMaxStateFileBytes))) return;
  } catch (const std::exception& error) {
    if (isMissingFileError(error)) return;
    if (isTransientFileError(error)) throw;
  }
  setAsideUnreadable(file);
}

}  // namespace

fs::path directory(const std::optional<fs::path>& root) {
  return (root ? *root : VornPaths::applicationSupport()) / "mcp";
}

State current(const std::optional<fs::path>& root) {
  try {
    if (auto state = decode(readFile(stateFile(root), kMaxStateFileBytes))) return *state;
  } catch (...) {
    // Whatever keeps the file from being read means off.
  }
  return State::off();
}

bool isEnabled(const std::optional<fs::path>& root) { return current(root).enabled; }

void authorize(const std::optional<fs::path>& root) {
  if (!isEnabled(root)) throw ConsentError();
}

State enable(const std::optional<fs::path>& root) {
  State state = current(root);
  if (state.enabled) return state;
  state = State{true, Date::now()};
  write(state, root);
  return state;
}

void disable(const std::optional<fs::path>& root) { write(State::off(), root); }

void write(const State& state, const std::optional<fs::path>& root) {
  FileIO::current().createDirectories(directory(root));
  fs::path file = stateFile(root);
  setAsideIfUnreadable(file);
  writeFileAtomically(file, encode(state));
  std::error_code ignored;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

}  // namespace vorn::MCPConsent
