#pragma once
// The display server's view of the screen: the on-screen windows, front to back, as raw
// records (each field as the window list gives it, none when missing or of another
// kind), and the main screen's size. The caller (MeetingProbe, the browser hint) applies
// its own rules to them.
//
// Linux without a display-server connection of our own has neither: no list, no screen.
// Code reaches it through WindowServer::current() (ScopedWindowServer in tests). Safe to
// call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

struct WindowRecord {
  std::optional<std::int32_t> ownerPID;
  std::optional<std::int64_t> layer;
  std::optional<double> width;   // of the window's bounds
  std::optional<double> height;
  std::optional<std::string> name;
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

struct ScreenFrame {
  double width = 0;
  double height = 0;
  friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // The windows currently on screen; none when the list cannot be had.
  virtual std::optional<std::vector<WindowRecord>> onScreenWindows() const = 0;
  // The main screen's frame; none when there is no main screen.
  virtual std::optional<ScreenFrame> mainScreenFrame() const = 0;

  static const WindowServer& current() { return currentService<WindowServer>(system()); }
  static const WindowServer& system();
};

using ScopedWindowServer = ScopedService<WindowServer>;

}  // namespace vorn
