#pragma once
// Which timestamp of a meeting a date range of the server applies to: `added`, when the
// meeting entered the library (created_at), or `happened`, when the conversation took
// place (started_at). Raw values are the case names.

#include <array>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

enum class MCPDateField { added, happened };

template <>
struct RawValues<MCPDateField> {
  static constexpr std::array<std::string_view, 2> texts{"added", "happened"};
};

}  // namespace vorn
