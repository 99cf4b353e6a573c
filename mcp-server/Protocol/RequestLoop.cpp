/*
 * Cuts the input into lines and answers them strictly in order, carrying an unfinished line from
 * one read to the next in `pending`.
 */
#include "Protocol/RequestLoop.hpp"

#include <variant>
#include <vector>

#include "Render/TextForms.hpp"

namespace vorn::RequestLoop {

std::optional<std::string> answer(std::string_view line, const MCPServer& server) {
  std::string text = decodeUTF8Lossy(line);
  // A view into `text`, which must therefore outlive the parsing.
  std::string_view trimmed = trimBlanks(text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = JSONRPC::parseRequest(trimmed);
  if (auto* failure = std::get_if<JSONRPC::ParseFailure>(&parsed)) {
    return JSONRPC::error(failure->id, failure->code, failure->message);
  }
  return server.handle(std::get<JSONRPC::Request>(parsed));
}

namespace {

void respond(std::string_view line, const MCPServer& server, const StdioTransport& transport) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (auto response = answer(line, server)) {
    *response += '\n';
    (void)transport.out->write(*response);
  }
}

}  // namespace

void run(FileHandle& input, const MCPServer& server, const StdioTransport& transport) {
  std::vector<char> chunk(64 * 1024);
  std::string pending;  // bytes read past the last line feed
  for (;;) {
    std::ptrdiff_t n = input.read(chunk.data(), chunk.size());
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    // Reads of "ab" and then "c\nd" give the line "abc" and leave "d" pending. A line lying wholly
    // inside one chunk is answered from the buffer without being copied.
    for (std::size_t feed; (feed = data.find('\n')) != std::string_view::npos; data.remove_prefix(feed + 1)) {
      if (pending.empty()) {
        respond(data.substr(0, feed), server, transport);
      } else {
        pending.append(data.substr(0, feed));
        respond(pending, server, transport);
        // Without this, the next line would be appended to the one just answered.
        pending.clear();
      }
    }
    pending.append(data);
  }
  if (!pending.empty()) respond(pending, server, transport);
}

}  // namespace vorn::RequestLoop
