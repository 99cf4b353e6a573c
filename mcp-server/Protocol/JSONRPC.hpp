#pragma once
// JSON-RPC 2.0 framing of the server: one input line into a request or a parse failure,
// and the two kinds of output line. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Protocol/JSONValue.hpp"

namespace vorn::JSONRPC {

enum class Code : int {
  parseError = -32700,
  invalidRequest = -32600,
  methodNotFound = -32601,
  invalidParams = -32602,
  internalError = -32603,
};

struct Request {
  // Absent when the message has no "id" (a notification); a JSON null id is present.
  std::optional<JSONValue> id;
  std::string method;
  // The "params" member as sent, or an empty object when there is none.
  JSONValue params;
  friend bool operator==(const Request&, const Request&) = default;
};

struct ParseFailure {
  std::optional<JSONValue> id;
  Code code;
  std::string message;
  friend bool operator==(const ParseFailure&, const ParseFailure&) = default;
};

// Never throws: invalid UTF-8, text that is not JSON (or nested deeper than
// JSONValue::kMaxDepth) and JSON without a text "method" are the three failures.
std::variant<Request, ParseFailure> parseRequest(std::string_view line);

// {"jsonrpc":"2.0","id":…,"result":…} with "id" null when absent; no line end.
std::string response(const std::optional<JSONValue>& id, const JSONValue& result);
// {"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}; no line end.
std::string error(const std::optional<JSONValue>& id, Code code, std::string_view message);

}  // namespace vorn::JSONRPC
