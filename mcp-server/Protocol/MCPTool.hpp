#pragma once
// One tool of the server: what "tools/list" shows of it and the function "tools/call"
// runs. Built once at start-up, never changed; main thread only.

#include <functional>
#include <stdexcept>
#include <string>

#include "Protocol/JSONValue.hpp"

namespace vorn {

// The failure whose message reaches the assistant unchanged, as an error tool result:
// bad arguments, missing data, a blocked server.
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

struct MCPTool {
  std::string name;
  std::string title;
  std::string description;
  JSONValue inputSchema;
  // Takes the call's arguments (any JSON value); returns the result text. Throws
  // ToolError for what the assistant should read, anything else for a failure.
  std::function<std::string(const JSONValue&)> run;

  // The "tools/list" entry: name, title, description, inputSchema and the read-only
  // annotations, in this order.
  JSONValue listEntry() const;
};

}  // namespace vorn
