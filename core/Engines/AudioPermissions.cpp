#include "Engines/AudioPermissions.hpp"

#include "Platform/PrivacyService.hpp"

namespace vorn::AudioPermissions {

namespace {
constexpr int kPreflightDenied = 1;
}  // namespace

PermissionState accessibility() {
  const PrivacyService& privacy = PrivacyService::current();
  if (privacy.isAccessibilityTrusted()) return PermissionState::granted;
  // Trust alone cannot tell a refusal from a question never asked; the preflight can.
  const auto answer = privacy.preflight(kAccessibilityService);
  return answer == kPreflightDenied ? PermissionState::denied : PermissionState::notDetermined;
}

}  // namespace vorn::AudioPermissions
