#pragma once
// The privacy permissions that recording and meeting detection depend on, read from the
// platform's privacy service (core/Platform/PrivacyService.hpp). Never throws or logs;
// safe on any thread.
//
// On Linux no process is ever trusted for accessibility and the privacy service decides
// nothing, so accessibility reads notDetermined.

#include <string_view>

#include "Engines/PermissionState.hpp"

namespace vorn::AudioPermissions {

inline constexpr std::string_view kAccessibilityService = "kTCCServiceAccessibility";

// granted when the process is trusted for accessibility (it may post input events to
// other processes); otherwise denied when the privacy service's preflight answers 1, and
// notDetermined for any other answer or without a preflight.
PermissionState accessibility();

}  // namespace vorn::AudioPermissions
