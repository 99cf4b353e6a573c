/*
 * Writes a generation request as JSON and turns reply, error and model-list bodies into plain
 * structs. Decoding nests: the reply's decoder asks for output items, whose decoder asks for
 * content parts, so a failure deep inside ends the whole decode. The functions share no state.
 */
#include "Net/ResponsesWire.hpp"

namespace vorn {

using namespace ResponsesWire;

void JsonCoding<RequestBody>::encode(JsonWriter& out, const RequestBody& body) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("model", body.model);
    o.field("instructions", body.instructions);
    o.field("input", body.input);
    // Nested keys go through `out` into whichever object is open, so the lambdas' nesting decides
    // where they land. When false, the key is omitted, not sent as an empty object.
    if (body.jsonMode) {
      out.writeKey("text");
      out.writeObject([&](JsonObjectWriter&) {
        out.writeKey("format");
        out.writeObject([](JsonObjectWriter& format) { format.field("type", "json_object"); });
      });
    }
    if (body.effort) {
      out.writeKey("reasoning");
      out.writeObject([&](JsonObjectWriter& reasoning) { reasoning.field("effort", *body.effort); });
    }
    o.field("temperature", body.temperature);
    o.field("max_output_tokens", body.maxOutputTokens);
  });
}

ReplyBody::Content JsonCoding<ReplyBody::Content>::decode(const JsonReader& in) {
  const auto o = in.object();
  return ReplyBody::Content{.type = o.optional<std::string>("type"), .text = o.optional<std::string>("text")};
}

ReplyBody::OutputItem JsonCoding<ReplyBody::OutputItem>::decode(const JsonReader& in) {
  const auto o = in.object();
  // An item without `content` stays distinct from one with an empty array.
  return ReplyBody::OutputItem{.type = o.required<std::string>("type"),
                               .content = o.optional<std::vector<ReplyBody::Content>>("content")};
}

ReplyBody::IncompleteDetails JsonCoding<ReplyBody::IncompleteDetails>::decode(const JsonReader& in) {
  const auto o = in.object();
  return ReplyBody::IncompleteDetails{.reason = o.optional<std::string>("reason")};
}

ReplyBody JsonCoding<ReplyBody>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Even {} decodes, with all three fields unset, so test each before use.
  return ReplyBody{.status = o.optional<std::string>("status"),
                   .output = o.optional<std::vector<ReplyBody::OutputItem>>("output"),
                   .incompleteDetails = o.optional<ReplyBody::IncompleteDetails>("incomplete_details")};
}

ErrorEnvelope JsonCoding<ErrorEnvelope>::decode(const JsonReader& in) {
  const auto envelope = in.object();
  const auto error = envelope.requiredMember("error");
  // {"error": "busy"} throws, because the member must itself be an object.
  return ErrorEnvelope{.message = error.object().required<std::string>("message")};
}

ModelList JsonCoding<ModelList>::decode(const JsonReader& in) {
  const auto envelope = in.object();
  const JsonReader data = envelope.requiredMember("data");
  ModelList list;
  const std::size_t count = data.arraySize();
  list.ids.reserve(count);
  // Order and duplicates survive: ids b, a, b stay b, a, b. One entry without an id fails the
  // whole list; an empty array gives an empty list.
  for (std::size_t i = 0; i < count; ++i) list.ids.push_back(data.element(i).object().required<std::string>("id"));
  return list;
}

}  // namespace vorn
