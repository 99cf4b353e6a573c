/*
 * Checks an input line in stages, encoding, then JSON, then "method", and builds reply lines by
 * appending to one string; both kinds of reply share writeHead.
 */
#include "Protocol/JSONRPC.hpp"

#include "Infra/Text/Unicode.hpp"
#include "Render/TextForms.hpp"

namespace vorn::JSONRPC {

std::variant<Request, ParseFailure> parseRequest(std::string_view line) {
  if (!Unicode::isValidUTF8(line)) return ParseFailure{std::nullopt, Code::parseError, "Message is not valid UTF-8"};
  JSONValue message;
  try {
    message = JSONValue::parse(line);
  } catch (const JSONValue::ParseError&) {
    return ParseFailure{std::nullopt, Code::parseError, "Message is not valid JSON"};
  }
  std::optional<JSONValue> id;
  // Read before the method is checked, so that an invalid request can still be answered under its
  // own id.
  if (const JSONValue* member = message["id"]) id = *member;
  const JSONValue* method = message["method"];
  auto name = method ? method->stringValue() : std::nullopt;
  // A "method" that is not a string, or a message that is not an object, ends here too, since both
  // lookups then give nothing.
  if (!name) return ParseFailure{std::move(id), Code::invalidRequest, "Missing \"method\""};
  const JSONValue* params = message["params"];
  return Request{std::move(id), std::move(*name), params ? *params : JSONValue(JSONValue::Object{})};
}

namespace {

void writeHead(const std::optional<JSONValue>& id, std::string& into) {
  into += "{\"jsonrpc\":\"2.0\",\"id\":";
  if (id) {
    id->serialize(into);
  } else {
    into += "null";
  }
}

}  // namespace

std::string response(const std::optional<JSONValue>& id, const JSONValue& result) {
  std::string line;
  writeHead(id, line);
  line += ",\"result\":";
  result.serialize(line);
  line += '}';
  return line;
}

std::string error(const std::optional<JSONValue>& id, Code code, std::string_view message) {
  std::string line;
  writeHead(id, line);
  line += ",\"error\":{\"code\":";
  line += std::to_string(static_cast<int>(code));
  line += ",\"message\":";
  // Quotes and escapes the message, so a quotation mark or line feed in it cannot break the line.
  JSONValue::writeString(message, line);
  line += "}}";
  return line;
}

}  // namespace vorn::JSONRPC
