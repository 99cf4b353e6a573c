// The desktop services that Linux offers no process of ours without a display server of
// its own: no window list or main screen, no synthetic key events, no privacy permissions
// (never trusted, never decided). The power assertions are the desktop's inhibitors
// (DesktopInhibitors.cpp).

#include "Platform/KeyEventSink.hpp"
#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"
#include "Platform/PrivacyService.hpp"
#include "Platform/WindowServer.hpp"

namespace vorn {

namespace {

class LinuxWindowServer final : public WindowServer {
 public:
  std::optional<std::vector<WindowRecord>> onScreenWindows() const override { return std::nullopt; }
  std::optional<ScreenFrame> mainScreenFrame() const override { return std::nullopt; }
};

class LinuxKeyEventSink final : public KeyEventSink {
 public:
  std::optional<KeyEvent> makeKeyboardEvent(std::uint16_t, bool) const override { return std::nullopt; }
  void postToPid(const KeyEvent&, std::int32_t) const override {}
};

// The answer a privacy service gives for a permission nobody has decided on.
constexpr int kNotDetermined = 2;

class LinuxPrivacyService final : public PrivacyService {
 public:
  bool isAccessibilityTrusted() const override { return false; }
  std::optional<int> preflight(std::string_view service) const override {
    if (service == "kTCCServiceAudioCapture") return pulse::probeMonitor(pulse::Connection::shared());
    return kNotDetermined;
  }
  std::optional<bool> request(std::string_view) const override { return std::nullopt; }
  bool promptForAccessibilityTrust() const override { return false; }
};

}  // namespace

const WindowServer& WindowServer::system() {
  static const LinuxWindowServer instance;
  return instance;
}

const KeyEventSink& KeyEventSink::system() {
  static const LinuxKeyEventSink instance;
  return instance;
}

const PrivacyService& PrivacyService::system() {
  static const LinuxPrivacyService instance;
  return instance;
}

}  // namespace vorn
