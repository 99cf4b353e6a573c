#pragma once
// The server's two output channels: `out` carries the JSON-RPC lines and nothing else,
// `err` the server's own diagnostic lines. Main thread only.

#include <memory>
#include <string_view>

#include "Platform/FileHandle.hpp"

namespace vorn {

struct StdioTransport {
  std::shared_ptr<FileHandle> out;
  std::shared_ptr<FileHandle> err;

  // The process's standard output and standard error.
  static StdioTransport standard();

  // Writes "[vorn-mcp] ", the text and a line feed to `err` in one write. The text is
  // written as given (callers fold line breaks where they want one line); a failed
  // write is ignored.
  void log(std::string_view text) const;
};

}  // namespace vorn
