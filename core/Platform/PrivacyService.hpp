#pragma once
// The platform's privacy permissions as the system itself keeps them: whether this
// process is trusted for accessibility (posting input to other processes), and the
// privacy service's preflight answer for a named service ("kTCCServiceAccessibility",
// "kTCCServiceAudioCapture"): 0 granted, 1 denied, anything else not determined; and its
// request, which asks the user.
//
// On Linux there is no such service: the process is never trusted and nothing prompts.
// Recording what the computer plays is decided by the sound server, so the preflight of
// "kTCCServiceAudioCapture" opens the default output's monitor for a moment (0 when it
// opens, 1 when the server refuses us, 2 when no server answers); every other service
// answers 2. There is no request entry point.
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
  // Asks the user for the service and waits for the answer; none when the platform has no
  // request entry point.
  virtual std::optional<bool> request(std::string_view service) const = 0;
  // Whether the process is trusted for accessibility, showing the system's prompt when it
  // is not.
  virtual bool promptForAccessibilityTrust() const = 0;

  static const PrivacyService& current() { return currentService<PrivacyService>(system()); }
  static const PrivacyService& system();
};

using ScopedPrivacyService = ScopedService<PrivacyService>;

}  // namespace vorn
