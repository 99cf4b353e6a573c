#pragma once
// The platform's privacy permissions as the system itself keeps them: whether this
// process is trusted for accessibility (posting input to other processes), and the
// privacy service's preflight answer for a named service ("kTCCServiceAccessibility",
// ...): 0 granted, 1 denied, anything else not determined.
//
// On Linux there is no such service: the process is never trusted, and the preflight
// answers 2 (not determined) for every service.
//
// Code reaches it through PrivacyService::current() (ScopedPrivacyService in tests). Safe
// to call from any thread.

#include <optional>
#include <string_view>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

class PrivacyService {
 public:
  virtual ~PrivacyService() = default;

  virtual bool isAccessibilityTrusted() const = 0;
  // The preflight answer; none when the platform has no preflight entry point.
  virtual std::optional<int> preflight(std::string_view service) const = 0;

  static const PrivacyService& current() { return currentService<PrivacyService>(system()); }
  static const PrivacyService& system();
};

using ScopedPrivacyService = ScopedService<PrivacyService>;

}  // namespace vorn
