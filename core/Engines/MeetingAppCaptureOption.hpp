#pragma once
// The capture choice "microphone and the meeting application": its title in the source
// picker and the capture source it stands for, given the meeting client detection found
// (none when nothing was detected). Pure; any thread.

#include <optional>
#include <string>

#include "Engines/CaptureValues.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn::MeetingAppCaptureOption {

// The localized "Microphone + meeting app" without a detected source; otherwise
// "Microphone + %@" with the browser's short name or the source's display name.
std::string title(std::optional<MeetingSource> detected);

// microphoneAndApp with the source's client bundle identifier and application name; none
// without a detected source or for a source without a client (manual, imported).
std::optional<CaptureSourceKind> captureSource(std::optional<MeetingSource> detected);

}  // namespace vorn::MeetingAppCaptureOption
