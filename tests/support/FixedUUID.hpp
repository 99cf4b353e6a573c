#pragma once
// Fixed identifiers, so that encoded bytes and sort orders can be written out in a test.

#include <cstdio>
#include <string>

#include "Infra/UUID.hpp"

namespace vorn::testing {

// The identifier whose text ends in `n`: 00000000-0000-0000-0000-00000000000n.
inline UUID uuid(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012u", n);
  return *UUID::parse(text);
}

inline std::string uuidText(unsigned n) { return uuid(n).uuidString(); }

}  // namespace vorn::testing
