#pragma once
// Registers the vorn-mcp server with the MCP clients vorn knows (MCPClient) by editing each
// client's own JSON configuration file, reports for each whether it is on this computer and
// whether the server is registered, and offers a prompt that asks any other client's
// assistant to add the server itself.
//
// What is written: in the top-level object, "mcpServers" holds an object whose key "vorn"
// holds {"command": <executableURL()>}; every other key, at the top and among the other
// servers, is kept. The file is rewritten whole in the layout of prettyJSON (two-space
// indent, sorted keys; the earlier whitespace and key order are not kept) and replaced
// atomically. A file that cannot be read as a JSON object is never written.
//
// Every operation runs on the caller's thread, takes no lock and keeps no state. The home
// folder, PATH and the program's own location come from ProcessInfo::current(); the lookup
// of installed applications from Workspace::current(). A change the client writes to its
// file between our read and our write is overwritten.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Infra/MCP/MCPClient.hpp"

namespace vorn {

class MCPClientInstaller {
 public:
  MCPClientInstaller() = delete;

  // A client's configuration file exists but cannot be read as a JSON object. what() is
  // the localized text that tells the user the file was left untouched.
  class InstallError : public std::runtime_error {
   public:
    static InstallError unreadableConfig(std::optional<MCPClient> client);
    // The client whose file it is; none when the failing read named no client.
    const std::optional<MCPClient>& client() const { return client_; }

   private:
    InstallError(std::optional<MCPClient> client, const std::string& description)
        : std::runtime_error(description), client_(client) {}
    std::optional<MCPClient> client_;
  };

  // The server executable to register: "vorn-mcp" or else "VornMCP" beside this program,
  // whichever is an executable file (the first when neither is).
  static std::filesystem::path executableURL();

  static MCPClientStatus status(MCPClient client);
  // The statuses of every client, in MCPClient::allCases order.
  static std::vector<MCPClientStatus> allStatuses();
  static MCPClientPresence presence(MCPClient client);

  // Adds the server entry to the client's configuration, replacing an earlier one whole
  // and creating the file and its folders where missing. Throws InstallError when the
  // existing file is unreadable (it is then left untouched); std::filesystem::filesystem_error
  // when a folder cannot be made or the file cannot be written (the old file then stands);
  // nlohmann::json::type_error when the executable's path is not valid UTF-8.
  static void install(MCPClient client);
  // Removes the server entry, rewriting the file even when it had none; "mcpServers"
  // stays, empty or not. Does nothing when there is no file. Throws as install does.
  static void remove(MCPClient client);

  // The text that asks an assistant to register the server in its own client, with a
  // configuration snippet naming executableURL(). No line break at the end.
  static std::string setupPrompt();

  // The first executable file named `program` in the folders of PATH, then in the usual
  // places for command-line tools that are often missing from an application's PATH
  // (/usr/local/bin, /opt/homebrew/bin, ~/.local/bin, ~/.bun/bin, ~/.npm-global/bin).
  static std::optional<std::filesystem::path> which(const std::string& program);
};

}  // namespace vorn
