#pragma once
// The 8-character form of an identifier that log lines and the server's text output
// print for meetings and people: the first group of the UUID's upper-case text. It
// identifies for reading, not uniquely: UUIDs sharing their first 8 digits share it.

#include <cstddef>
#include <string>

#include "Infra/UUID.hpp"

namespace vorn::ShortID {

inline constexpr std::size_t length = 8;

// "E621E1F8" for E621E1F8-C36C-495A-93FC-0C247A3E6E5F.
std::string of(const UUID& id);

}  // namespace vorn::ShortID
