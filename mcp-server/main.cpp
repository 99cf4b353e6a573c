// vorn-mcp: the Model Context Protocol server over the meeting library. Serves one
// client over standard input and output until standard input ends; see Tools/Gate.hpp
// for when the library is served and Protocol/RequestLoop.hpp for the line protocol.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Logging/VornLog.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/FileHandle.hpp"
#include "Platform/ProcessMemory.hpp"
#include "Protocol/CommandLine.hpp"
#include "Protocol/MCPServer.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Protocol/StdioTransport.hpp"
#include "Render/TextForms.hpp"
#include "Tools/Gate.hpp"
#include "Tools/ToolFactories.hpp"

int main(int argc, char** argv) {
  using namespace vorn;
  VornLog::configure(LogHost::cli);
  // A client that goes away must make a write fail, not end the process.
  FileHandle::ignoreBrokenPipe();
  // Every list call builds and frees about a megabyte of tables; returned to the kernel
  // after each call, they cost a fifth of the next one in page faults.
  ProcessMemory::keepFreedMemoryForReuse(16u << 20, 4u << 20);
  const StdioTransport transport = StdioTransport::standard();

  std::optional<std::filesystem::path> libraryDir;
  if (auto value = CommandLine::argument(std::vector<std::string>(argv, argv + argc), "--library")) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(*value, error);
    libraryDir = error ? std::filesystem::path(*value) : absolute;
  }

  // A library an earlier build kept elsewhere is read where it is until the application
  // moves it; say so, since the folder named in the documentation is then not the one read.
  // Persisted, so that a log file asked for with VORN_LOG_FILE holds it too.
  if (!libraryDir && VornPaths::applicationSupport() == AppFolders::library().earlier) {
    VornLog::mcp.notice("library.earlierFolder", {{"path", LogValue::path(VornPaths::applicationSupport())}},
                        std::nullopt, true);
  }

  const Gate gate = Gate::evaluate(libraryDir);
  const ContextProvider requireContext = [&gate]() -> const ToolContext& { return gate.requireContext(); };
  const MCPServer server(buildTools(requireContext), transport, [libraryDir] { return MCPConsent::isEnabled(libraryDir); });

  if (const std::string* reason = gate.blockedReason()) {
    transport.log("starting in blocked state: " + replacingAll(*reason, "\n", " "));
  }
  RequestLoop::run(*FileHandle::standardInput(), server, transport);
  return 0;
}
