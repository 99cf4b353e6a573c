#pragma once
// The JSON bodies the model-service client exchanges with a "Responses" service: the
// generation request, the generation reply, the error body of a failed request and the
// model list. Internal to the client (OpenAIChatClient.cpp and its tests).
//
// Requests are written by our JSON writer, keys in the order of the fields below, absent
// optional values left out (never null). Replies are read strictly by field name: a
// missing required key or a value of another JSON type makes the whole body unreadable
// (JSONDecodingError); unknown keys are ignored and null reads as absent.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn::ResponsesWire {

struct RequestBody {
  std::string model;
  std::optional<std::string> instructions;
  std::string input;
  // "text": {"format": {"type": "json_object"}} when set.
  bool jsonMode = false;
  // "reasoning": {"effort": <value>} when given.
  std::optional<std::string> effort;
  std::optional<double> temperature;
  std::int64_t maxOutputTokens = 0;
};

struct ReplyBody {
  struct Content {
    std::optional<std::string> type;
    std::optional<std::string> text;
  };
  struct OutputItem {
    std::string type;
    std::optional<std::vector<Content>> content;
  };
  struct IncompleteDetails {
    std::optional<std::string> reason;
  };

  std::optional<std::string> status;
  std::optional<std::vector<OutputItem>> output;
  std::optional<IncompleteDetails> incompleteDetails;
};

// {"error": {"message": "..."}}
struct ErrorEnvelope {
  std::string message;
};

// {"data": [{"id": "..."}, ...]}
struct ModelList {
  std::vector<std::string> ids;
};

}  // namespace vorn::ResponsesWire

namespace vorn {
template <>
struct JsonCoding<ResponsesWire::RequestBody> {
  static void encode(JsonWriter& out, const ResponsesWire::RequestBody& body);
};
template <>
struct JsonCoding<ResponsesWire::ReplyBody::Content> {
  static ResponsesWire::ReplyBody::Content decode(const JsonReader& in);
};
template <>
struct JsonCoding<ResponsesWire::ReplyBody::OutputItem> {
  static ResponsesWire::ReplyBody::OutputItem decode(const JsonReader& in);
};
template <>
struct JsonCoding<ResponsesWire::ReplyBody::IncompleteDetails> {
  static ResponsesWire::ReplyBody::IncompleteDetails decode(const JsonReader& in);
};
template <>
struct JsonCoding<ResponsesWire::ReplyBody> {
  static ResponsesWire::ReplyBody decode(const JsonReader& in);
};
template <>
struct JsonCoding<ResponsesWire::ErrorEnvelope> {
  static ResponsesWire::ErrorEnvelope decode(const JsonReader& in);
};
template <>
struct JsonCoding<ResponsesWire::ModelList> {
  static ResponsesWire::ModelList decode(const JsonReader& in);
};
}  // namespace vorn
