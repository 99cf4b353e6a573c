#pragma once
// Small helpers shared by the model tests.

#include <string>

#include "Infra/JSON/JsonCoding.hpp"
#include "support/FixedUUID.hpp"

namespace vorn::testing {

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
