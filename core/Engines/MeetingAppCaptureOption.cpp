/*
 * Turns a detected meeting source into a picker title and a capture source that combines the
 * microphone with an application. Both functions prefer the browser's short name over the display
 * name, so the title and the captured application's name agree.
 */
#include "Engines/MeetingAppCaptureOption.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn::MeetingAppCaptureOption {

std::string title(std::optional<MeetingSource> detected) {
  if (!detected) return VornCoreL10n::string("Microphone + meeting app");
  auto shortName = browserShortName(*detected);
  std::string name = shortName ? std::string(*shortName) : displayName(*detected);
  return VornCoreL10n::string("Microphone + %@", {name});
}

std::optional<CaptureSourceKind> captureSource(std::optional<MeetingSource> detected) {
  if (!detected) return std::nullopt;
  auto bundleID = appBundleID(*detected);
  // Without a bundle identifier there is nothing to capture, although title() still names such a
  // source.
  if (!bundleID) return std::nullopt;
  // The browsers are named by their short names; every other client by its display name.
  auto shortName = browserShortName(*detected);
  std::string appName = shortName ? std::string(*shortName) : displayName(*detected);
  return CaptureSourceKind{CaptureSourceKind::microphoneAndApp{std::string(*bundleID), std::move(appName)}};
}

}  // namespace vorn::MeetingAppCaptureOption
