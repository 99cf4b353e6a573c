/*
 * Pairs the process's standard handles and sends log lines to `err`, leaving `out` untouched.
 */
#include "Protocol/StdioTransport.hpp"

#include <string>

namespace vorn {

StdioTransport StdioTransport::standard() {
  return StdioTransport{FileHandle::standardOutput(), FileHandle::standardError()};
}

void StdioTransport::log(std::string_view text) const {
  // Empty text still yields the prefix and a line feed.
  std::string line = "[vorn-mcp] ";
  line.append(text);
  line += '\n';
  (void)err->write(line);
}

}  // namespace vorn
