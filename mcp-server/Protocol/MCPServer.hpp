#pragma once
// The request dispatcher: answers the lifecycle methods, lists and runs the tools (with
// the consent re-check before every run) and serves the three prompts. Holds no state of
// its own beyond what it is built with; main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/JSONRPC.hpp"
#include "Protocol/MCPTool.hpp"
#include "Protocol/StdioTransport.hpp"

namespace vorn {

class MCPServer {
 public:
  // Protocol versions accepted from a client, newest first; the first is answered when
  // the client asks for one that is not here.
  static const std::vector<std::string> supportedVersions;

  struct PromptArg {
    std::string name;
    std::string description;
    bool required;
  };
  struct PromptDef {
    std::string name;
    std::string title;
    std::string description;
    std::vector<PromptArg> arguments;
    std::function<std::string(const JSONValue& arguments)> render;
  };
  // The three prompts, in list order.
  static const std::vector<PromptDef>& prompts();

  // Stores the three values and nothing else. `isEnabled` re-reads the consent switch.
  MCPServer(std::vector<MCPTool> tools, StdioTransport transport, std::function<bool()> isEnabled);

  // One compact response line without line end, or none for a request without an id
  // (which is then not run at all). Never throws: every failure becomes the line.
  std::optional<std::string> handle(const JSONRPC::Request& request) const;

  JSONValue initializeResult(const JSONValue& params) const;
  JSONValue toolsList() const;
  std::string callTool(const JSONRPC::Request& request) const;
  static JSONValue toolResult(const std::string& text, bool isError);
  JSONValue promptsList() const;
  std::string getPrompt(const JSONRPC::Request& request) const;

  const std::vector<MCPTool>& tools() const { return tools_; }

 private:
  std::vector<MCPTool> tools_;
  StdioTransport transport_;
  std::function<bool()> isEnabled_;
};

}  // namespace vorn
