#pragma once
// The state of one privacy permission of the platform (microphone, system-audio capture,
// accessibility). Raw values are the case names.

#include <array>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

enum class PermissionState { notDetermined, granted, denied };

template <>
struct RawValues<PermissionState> {
  static constexpr std::array<std::string_view, 3> texts{"notDetermined", "granted", "denied"};
};

}  // namespace vorn
