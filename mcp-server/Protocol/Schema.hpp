#pragma once
// Builders of the JSON Schema objects that describe tool arguments. Keys come in a fixed
// order; optional keys appear only when their argument is given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/JSONValue.hpp"

namespace vorn::Schema {

// {"type":"string","description":…[,"enum":[…]][,"default":…]}; an empty list of values
// still writes "enum":[].
JSONValue string(const std::string& description, const std::optional<std::vector<std::string>>& values = std::nullopt,
                 const std::optional<std::string>& defaultValue = std::nullopt);
// {"type":"array","description":…,"items":{"type":"string"[,"enum":[…]]}[,"minItems":n][,"maxItems":n]}
JSONValue stringArray(const std::string& description,
                      const std::optional<std::vector<std::string>>& values = std::nullopt,
                      std::optional<std::int64_t> minItems = std::nullopt,
                      std::optional<std::int64_t> maxItems = std::nullopt);
// {"type":"object","properties":{…}[,"required":[…]],"additionalProperties":false};
// "required" only when the list is not empty.
JSONValue object(const JSONValue::Object& properties, const std::vector<std::string>& required = {});
// {"type":"boolean","description":…,"default":flag}
JSONValue boolean(const std::string& description, bool defaultValue);

}  // namespace vorn::Schema
