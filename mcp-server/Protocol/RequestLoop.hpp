#pragma once
// The server's line loop: one request per input line, one response line per request,
// each written before the next line is read. Main thread only.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileHandle.hpp"
#include "Protocol/MCPServer.hpp"
#include "Protocol/StdioTransport.hpp"

namespace vorn::RequestLoop {

// The answer to one input line (without its line feed; a carriage return before it is
// already gone): invalid UTF-8 is decoded as U+FFFD, blanks and tabs are trimmed, an
// empty line gives none, a parse failure its JSON-RPC error, anything else what the
// server answers (none for a notification). Never throws for any input.
std::optional<std::string> answer(std::string_view line, const MCPServer& server);

// Reads `input` line by line until its end (a last line without a line feed counts),
// writing each answer and a line feed to `transport.out` in one write. A failed write is
// ignored and the loop goes on.
void run(FileHandle& input, const MCPServer& server, const StdioTransport& transport);

}  // namespace vorn::RequestLoop
