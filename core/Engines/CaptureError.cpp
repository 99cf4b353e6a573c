/*
 * Turns each capture error case into its two texts: a localized sentence, fixed as what() at
 * construction, and an unlocalized case name for logs.
 */
#include "Engines/CaptureError.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

namespace {

std::string describe(CaptureError::Case value) {
  switch (value) {
    case CaptureError::Case::microphonePermissionDenied:
      return VornCoreL10n::string("Microphone access not granted");
    case CaptureError::Case::microphoneSilent:
      return VornCoreL10n::string(
          "The microphone delivered no audio — the input device may be busy or switching. Please try again.");
  }
  // Reached only by a value outside the enumeration; with no default label, compilers can warn
  // when a new case is left out.
  return {};
}

}  // namespace

CaptureError::CaptureError(Case value) : std::runtime_error(describe(value)), value_(value) {}

std::string_view logTagValue(const CaptureError& error) {
  switch (error.value()) {
    case CaptureError::Case::microphonePermissionDenied: return "microphonePermissionDenied";
    case CaptureError::Case::microphoneSilent: return "microphoneSilent";
  }
  return "unknown";
}

}  // namespace vorn
