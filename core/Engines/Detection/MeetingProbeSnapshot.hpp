#pragma once
// One picture of the computer taken in one poll cycle: the processes doing audio, the
// power assertions that keep the display or the system awake, the screen-capture
// attributions the caller knows of, the on-screen windows and the main screen. Plain
// values, immutable once built, safe to pass between threads. MeetingProbe takes them
// from the running system; the classifier reads them.
//
// JSON form: one object whose keys are the field names. When reading, the lists
// "audioProcesses", "powerAssertions" and "windows" may be missing or null (empty),
// "screenCaptureAttributions" and "screen" too (absent); a process's "isRunningInput" and
// "isRunningOutput" may be missing (false), an assertion's "bundleID" and a window's
// "title" too (absent). Every other key is required, a value of the wrong type fails the
// whole snapshot (a pid must be an integer literal that fits in 32 bits), and unknown
// keys are ignored. Absent optional values are left out when writing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

struct MeetingProbeSnapshot {
  // One process doing audio, as the platform's audio process list reports it.
  struct AudioProcess {
    std::string bundleID;  // never empty in a snapshot the probe took
    std::int32_t pid = 0;
    bool isRunning = false;        // audio of either direction
    bool isRunningInput = false;   // capturing, typically the microphone
    bool isRunningOutput = false;  // playing
    friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
  };

  // One power assertion of one of the four types of interest.
  struct PowerAssertion {
    std::string processName;               // empty when the assertion names none
    std::int32_t pid = 0;                  // the holder
    std::optional<std::string> bundleID;   // of the running application with that pid
    std::string name;                      // the holder's own description; may be empty
    std::string type;
    friend bool operator==(const PowerAssertion&, const PowerAssertion&) = default;
  };

  // One on-screen window.
  struct Window {
    std::int32_t ownerPID = 0;
    std::int64_t layer = 0;
    double width = 0;
    double height = 0;
    std::optional<std::string> title;
    friend bool operator==(const Window&, const Window&) = default;
  };

  // The main screen's size, in the units of window bounds.
  struct Screen {
    double width = 0;
    double height = 0;
    double area() const { return width * height; }
    friend bool operator==(const Screen&, const Screen&) = default;
  };

  std::vector<AudioProcess> audioProcesses;
  std::vector<PowerAssertion> powerAssertions;
  // What the caller knows of screen capture: absent means it knows nothing, which is not
  // the same as an empty list (it knows that nothing captures the screen).
  std::optional<std::vector<std::string>> screenCaptureAttributions;
  std::vector<Window> windows;
  // Absent when there is no main screen or it has no area.
  std::optional<Screen> screen;

  friend bool operator==(const MeetingProbeSnapshot&, const MeetingProbeSnapshot&) = default;
};

VORN_JSON_CODING(MeetingProbeSnapshot::AudioProcess);
VORN_JSON_CODING(MeetingProbeSnapshot::PowerAssertion);
VORN_JSON_CODING(MeetingProbeSnapshot::Window);
VORN_JSON_CODING(MeetingProbeSnapshot::Screen);
VORN_JSON_CODING(MeetingProbeSnapshot);

}  // namespace vorn
