#pragma once
// Synthetic keyboard events posted to one process, as a user's key press would arrive.
//
// On Linux no event can be made (there is no per-process event posting without a display
// server), so makeKeyboardEvent answers none and nothing is ever posted.
//
// Code reaches it through KeyEventSink::current() (ScopedKeyEventSink in tests). Safe to
// call from any thread.

#include <cstdint>
#include <optional>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

struct KeyEvent {
  std::uint16_t keyCode = 0;  // the platform's virtual key code
  bool keyDown = true;
  std::uint64_t flags = 0;    // the modifier flags carried, exactly
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class KeyEventSink {
 public:
  virtual ~KeyEventSink() = default;

  // A key-down or key-up event for the key, with no flags; none when the platform cannot
  // make one.
  virtual std::optional<KeyEvent> makeKeyboardEvent(std::uint16_t keyCode, bool keyDown) const = 0;
  // Delivers the event to the process. Reports nothing: a process that ignores it is
  // indistinguishable from one that acts on it.
  virtual void postToPid(const KeyEvent& event, std::int32_t pid) const = 0;

  static const KeyEventSink& current() { return currentService<KeyEventSink>(system()); }
  static const KeyEventSink& system();
};

using ScopedKeyEventSink = ScopedService<KeyEventSink>;

}  // namespace vorn
