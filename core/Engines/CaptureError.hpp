#pragma once
// The error of audio capture, thrown when the microphone cannot be used: by the capture
// engine's start, the microphone recorder's live start and the voice-sample recorder. Two
// errors are equal when their cases are; what() is the localized user-facing description.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace vorn {

class CaptureError : public std::runtime_error {
 public:
  enum class Case {
    microphonePermissionDenied,  // "Microphone access not granted"
    microphoneSilent,            // the microphone delivered no audio
  };

  explicit CaptureError(Case value);
  static CaptureError microphonePermissionDenied() { return CaptureError(Case::microphonePermissionDenied); }
  static CaptureError microphoneSilent() { return CaptureError(Case::microphoneSilent); }

  Case value() const { return value_; }
  friend bool operator==(const CaptureError& a, const CaptureError& b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

// The case name, for logs.
std::string_view logTagValue(const CaptureError& error);

}  // namespace vorn

template <>
struct std::hash<vorn::CaptureError> {
  std::size_t operator()(const vorn::CaptureError& error) const noexcept {
    return std::hash<int>()(static_cast<int>(error.value()));
  }
};
