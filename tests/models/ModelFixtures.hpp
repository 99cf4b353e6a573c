#pragma once
// Small helpers shared by the model tests.

#include <cstdio>
#include <string>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"

namespace vorn::testing {

// A fixed identifier whose text ends in `n`: 00000000-0000-0000-0000-00000000000n.
inline UUID uuid(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012u", n);
  return *UUID::parse(text);
}

inline std::string uuidText(unsigned n) { return uuid(n).uuidString(); }

// The description of the decoding failure of `json` as T, or "" when it decodes.
template <class T>
std::string decodingFailure(std::string_view json, JsonDecodingOptions options = {}) {
  try {
    decodeJSON<T>(json, options);
    return "";
  } catch (const JSONDecodingError& error) {
    return error.what();
  }
}

}  // namespace vorn::testing
