#include "Infra/MCP/MCPClientInstaller.hpp"

#include <nlohmann/json.hpp>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/PrettyJSON.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/Workspace.hpp"

namespace vorn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kServerName = "vorn";
constexpr const char* kServersKey = "mcpServers";
constexpr const char* kDesktopBundleIdentifier = "com.anthropic.claudefordesktop";

// exists() that reads an unreachable path as missing instead of throwing.
bool pathExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Deeper than any real configuration, and shallow enough that copying and writing the
// document, which recurse once per level, cannot run out of stack.
constexpr int kMaxNesting = 512;

// A client keeps its own state in the same file (project histories, settings), so it can
// grow to megabytes; past this it is not read, and so never rewritten.
constexpr std::uintmax_t kMaxConfigBytes = 64u << 20;

// The configuration as a JSON object; an empty file is an empty object. Throws the read
// or parse error, or InstallError without a client when the top level is not an object.
json readJSON(const fs::path& file) {
  std::string bytes = readFile(file, kMaxConfigBytes);
  if (bytes.empty()) return json::object();
  // Strict JSON: no comments, no trailing commas.
  json config = json::parse(bytes, [](int depth, json::parse_event_t, json&) {
    if (depth > kMaxNesting) throw std::length_error("configuration nested too deeply");
    return true;
  });
  if (!config.is_object()) throw MCPClientInstaller::InstallError::unreadableConfig(std::nullopt);
  return config;
}

// readJSON for an edit: any failure becomes the client's InstallError, so the caller
// never writes a file it could not read.
json readForEdit(MCPClient client) {
  try {
    return readJSON(client.configURL());
  } catch (const std::exception&) {
    throw MCPClientInstaller::InstallError::unreadableConfig(client);
  }
}

json serverEntry() {
  json entry = json::object();
  entry["command"] = MCPClientInstaller::executableURL().string();
  return entry;
}

json merged(json config) {
  json servers = json::object();
  if (auto found = config.find(kServersKey); found != config.end() && found->is_object()) servers = *found;
  servers[kServerName] = serverEntry();
  config[kServersKey] = std::move(servers);
  return config;
}

json removed(json config) {
  if (auto found = config.find(kServersKey); found != config.end() && found->is_object()) {
    found->erase(kServerName);
  }
  return config;
}

void write(const json& config, MCPClient client) {
  writeFileAtomically(client.configURL(), prettyJSON(config));
}

// `path` with the home folder written as "~", as the settings show it.
std::string abbreviatingHome(const std::string& path) {
  std::string home = ProcessInfo::current().homeDirectory().string();
  if (home.empty()) return path;
  while (!home.empty() && home.back() == '/') home.pop_back();
  // A home of "/" would otherwise turn every separator into "~".
  if (home.empty()) return path.starts_with('/') ? "~" + path : path;
  std::string result;
  size_t start = 0;
  for (size_t found; (found = path.find(home, start)) != std::string::npos; start = found + home.size()) {
    result.append(path, start, found - start);
    result += '~';
  }
  result.append(path, start, std::string::npos);
  return result;
}

}  // namespace

MCPClientInstaller::InstallError MCPClientInstaller::InstallError::unreadableConfig(std::optional<MCPClient> client) {
  std::string name = client ? client->displayName() : VornCoreL10n::string("this client");
  return InstallError(client, VornCoreL10n::string("%@'s configuration file could not be parsed, so Vorn left it "
                                                   "untouched. Use “Copy configuration JSON” and add the server by hand.",
                                                   {name}));
}

fs::path MCPClientInstaller::executableURL() {
  fs::path self = ProcessInfo::current().executablePath();
  if (self.empty()) return "/Applications/Vorn.app/Contents/MacOS/vorn-mcp";
  fs::path first = self.parent_path() / "vorn-mcp";
  fs::path second = self.parent_path() / "VornMCP";
  if (isExecutableFile(first)) return first;
  if (isExecutableFile(second)) return second;
  return first;
}

std::optional<fs::path> MCPClientInstaller::which(const std::string& program) {
  std::vector<fs::path> folders;
  if (auto path = ProcessInfo::current().environment("PATH")) {
    size_t start = 0;
    while (start <= path->size()) {
      size_t end = path->find(':', start);
      if (end == std::string::npos) end = path->size();
      if (end > start) folders.emplace_back(path->substr(start, end - start));
      start = end + 1;
    }
  }
  fs::path home = ProcessInfo::current().homeDirectory();
  for (fs::path folder : {fs::path("/usr/local/bin"), fs::path("/opt/homebrew/bin"), home / ".local/bin",
                          home / ".bun/bin", home / ".npm-global/bin"}) {
    folders.push_back(std::move(folder));
  }
  for (const fs::path& folder : folders) {
    fs::path candidate = folder / program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

MCPClientPresence MCPClientInstaller::presence(MCPClient client) {
  switch (client.value()) {
    case MCPClient::claudeDesktop:
      if (Workspace::current().urlForApplication(kDesktopBundleIdentifier)) return MCPClientPresence::present();
      break;
    case MCPClient::claudeCode:
      if (which("claude")) return MCPClientPresence::present();
      break;
  }
  std::vector<fs::path> traces = client.configTraces();
  for (const fs::path& trace : traces) {
    // Whichever trace exists, the first one is what the user is shown.
    if (pathExists(trace)) return MCPClientPresence::traceOnly(abbreviatingHome(traces.front().string()));
  }
  return MCPClientPresence::absent();
}

MCPClientStatus MCPClientInstaller::status(MCPClient client) {
  MCPClientStatus status{client, presence(client)};
  fs::path file = client.configURL();
  if (!pathExists(file)) return status;
  json config;
  try {
    config = readJSON(file);
  } catch (const std::exception&) {
    status.unreadableConfig = true;
    return status;
  }
  auto servers = config.find(kServersKey);
  status.installed = servers != config.end() && servers->is_object() && servers->contains(kServerName);
  return status;
}

std::vector<MCPClientStatus> MCPClientInstaller::allStatuses() {
  std::vector<MCPClientStatus> statuses;
  for (MCPClient::Case client : MCPClient::allCases) statuses.push_back(status(client));
  return statuses;
}

void MCPClientInstaller::install(MCPClient client) {
  fs::path file = client.configURL();
  fs::create_directories(file.parent_path());
  json config = json::object();
  if (pathExists(file)) config = readForEdit(client);
  write(merged(std::move(config)), client);
}

void MCPClientInstaller::remove(MCPClient client) {
  if (!pathExists(client.configURL())) return;
  write(removed(readForEdit(client)), client);
}

std::string MCPClientInstaller::setupPrompt() {
  return "Please connect the Vorn MCP server to this client. Vorn is a local meeting-notes app on this Mac; its MCP "
         "server is read-only and exposes meetings, transcripts, summaries and action items over stdio.\n\n"
         "Standard configuration snippet (most clients take an `mcpServers` map in their MCP settings; yours may name "
         "the key differently, e.g. `servers` or `context_servers` — follow your own documentation):\n\n"
         "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"command\": \"" +
         executableURL().string() +
         "\"\n    }\n  }\n}\n\nIf you cannot edit your own configuration, show me the exact file to open and the "
         "snippet to paste.";
}

}  // namespace vorn
