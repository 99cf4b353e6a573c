/*
 * Assembles schemas by appending pairs, so the order of the statements is the order of the keys in
 * the output. Each function returns a complete value that can serve as a property of object().
 */
#include "Protocol/Schema.hpp"

namespace vorn::Schema {

namespace {

JSONValue texts(const std::vector<std::string>& values) {
  JSONValue::Array array;
  for (const auto& value : values) array.emplace_back(value);
  return JSONValue(std::move(array));
}

}  // namespace

JSONValue string(const std::string& description, const std::optional<std::vector<std::string>>& values,
                 const std::optional<std::string>& defaultValue) {
  JSONValue::Object schema{{"type", "string"}, {"description", description}};
  // Tests whether a list was given, not whether it has entries.
  if (values) schema.emplace_back("enum", texts(*values));
  if (defaultValue) schema.emplace_back("default", *defaultValue);
  return JSONValue(std::move(schema));
}

JSONValue stringArray(const std::string& description, const std::optional<std::vector<std::string>>& values,
                      std::optional<std::int64_t> minItems, std::optional<std::int64_t> maxItems) {
  // The allowed values belong to the elements, so "enum" goes into `items`, while minItems and
  // maxItems limit the array itself. Limits of 1 and 20 add "minItems":1,"maxItems":20 after the
  // items.
  JSONValue::Object items{{"type", "string"}};
  if (values) items.emplace_back("enum", texts(*values));
  JSONValue::Object schema{{"type", "array"}, {"description", description}, {"items", JSONValue(std::move(items))}};
  if (minItems) schema.emplace_back("minItems", *minItems);
  if (maxItems) schema.emplace_back("maxItems", *maxItems);
  return JSONValue(std::move(schema));
}

JSONValue object(const JSONValue::Object& properties, const std::vector<std::string>& required) {
  JSONValue::Object schema{{"type", "object"}, {"properties", JSONValue(properties)}};
  if (!required.empty()) schema.emplace_back("required", texts(required));
  // Declares that argument names outside `properties` are not accepted; the schema only states
  // this and checks nothing itself.
  schema.emplace_back("additionalProperties", false);
  return JSONValue(std::move(schema));
}

JSONValue boolean(const std::string& description, bool defaultValue) {
  return JSONValue::object({{"type", "boolean"}, {"description", description}, {"default", defaultValue}});
}

}  // namespace vorn::Schema
