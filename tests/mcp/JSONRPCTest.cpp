/*
 * Fixes what JSON-RPC lines are read as and the exact text written back. Parsing gives a variant
 * holding either a Request or a ParseFailure, and a failure is turned into its answer by
 * JSONRPC::error from its id, code and message. The second test takes ids through parseRequest and
 * response in turn, to show how each form of id survives the trip.
 */
#include <gtest/gtest.h>

#include "Protocol/JSONRPC.hpp"

namespace vorn {
namespace {

using JSONRPC::Code;

// One row per input line: the request it parses to, or the failure line it is answered with.
TEST(JSONRPCParse, FramingTable) {
  // A row sets either `request` or `failureLine`; the loop picks its branch by whether `request`
  // has a value.
  struct Row {
    std::string line;
    std::optional<JSONRPC::Request> request;
    std::string failureLine;  // when there is no request
  };
  // An id of null is kept as a null value, while an absent id is nullopt, and that difference
  // separates a request from a notification. Missing params become an empty object, and an empty
  // method name still parses. A batch array is answered like any other value without a method. An
  // id that could be read is returned even in a failure, as with "a" in the row whose method is 5.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
       JSONRPC::Request{JSONValue(1), "ping", JSONValue(JSONValue::Object{})}, ""},
      {R"({"id":null,"method":"x"})", JSONRPC::Request{JSONValue(), "x", JSONValue(JSONValue::Object{})}, ""},
      {R"({"method":"n"})", JSONRPC::Request{std::nullopt, "n", JSONValue(JSONValue::Object{})}, ""},
      {R"({"id":"7","method":"","params":[1]})", JSONRPC::Request{JSONValue("7"), "", JSONValue::array({1})}, ""},
      {"hello", std::nullopt, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Message is not valid JSON"}})"},
      {"42", std::nullopt, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Missing \"method\""}})"},
      {"[]", std::nullopt, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Missing \"method\""}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Missing \"method\""}})"},
      {R"({"id":"a","method":5})", std::nullopt,
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Missing \"method\""}})"},
      {R"({"method":null})", std::nullopt,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Missing \"method\""}})"},
      {"\xFF\"", std::nullopt,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Message is not valid UTF-8"}})"},
      {std::string(600, '[') + std::string(600, ']'), std::nullopt,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Message is not valid JSON"}})"},
  };
  for (const auto& row : rows) {
    auto parsed = JSONRPC::parseRequest(row.line);
    if (row.request) {
      // Asserted first, since std::get on the wrong alternative would throw and end the test
      // without naming the row.
      ASSERT_TRUE(std::holds_alternative<JSONRPC::Request>(parsed)) << row.line;
      EXPECT_EQ(std::get<JSONRPC::Request>(parsed), *row.request) << row.line;
    } else {
      ASSERT_TRUE(std::holds_alternative<JSONRPC::ParseFailure>(parsed)) << row.line;
      const auto& failure = std::get<JSONRPC::ParseFailure>(parsed);
      // Comparing the finished line checks id, code and message together.
      EXPECT_EQ(JSONRPC::error(failure.id, failure.code, failure.message), row.failureLine) << row.line;
    }
  }
}

// The type of an id is preserved: the text "7" stays quoted and 2.5 keeps its fraction. A whole
// number is written without one, so 2.0 comes back as 2.
TEST(JSONRPCWrite, IdsComeBackInTheirOwnForm) {
  struct Row {
    const char* line;
    const char* response;
  };
  const Row rows[] = {
      {R"({"id":2.0,"method":"m"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"id":2.5,"method":"m"})", R"({"jsonrpc":"2.0","id":2.5,"result":{}})"},
      {R"({"id":"7","method":"m"})", R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      {R"({"id":null,"method":"m"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
  };
  for (const auto& row : rows) {
    auto request = std::get<JSONRPC::Request>(JSONRPC::parseRequest(row.line));
    EXPECT_EQ(JSONRPC::response(request.id, JSONValue(JSONValue::Object{})), row.response) << row.line;
  }
  // With no id to return, the error line still carries the field, as null.
  EXPECT_EQ(JSONRPC::error(std::nullopt, Code::methodNotFound, "x"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"x"}})");
  EXPECT_EQ(JSONRPC::error(JSONValue(7), Code::internalError, "a\"b"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"a\"b"}})");
}

}  // namespace
}  // namespace vorn
