#pragma once
// The indented JSON layout of the files the core writes for people and other programs to
// read (client configurations, manifests, backups): two spaces per level, " : " between a
// key and its value, the keys of every object in ascending order of their UTF-8 bytes
// (which is code point order), "/" never escaped, text outside ASCII written as UTF-8,
// "{}" and "[]" for an empty object and array, and no line break after the last brace.
//
// Pure; safe to call from any thread. Throws nlohmann::json::type_error for a text that
// is not valid UTF-8 (a parsed document never holds one).

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vorn {

std::string prettyJSON(const nlohmann::json& value);

}  // namespace vorn
