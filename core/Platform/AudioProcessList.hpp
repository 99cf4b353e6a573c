#pragma once
// The processes doing audio right now, as the platform's audio system lists them, one
// raw record per process object, each property as read or none when its read failed.
// The rules that turn records into snapshot entries (what is skipped, what a failed read
// means) belong to the caller (MeetingProbe), so a fake reaches every one of them.
//
// On Linux the list comes from the PulseAudio server (Linux/Pulse/PulseAudioProcesses.hpp):
// one record per process that has a recording stream (source output) or a playback
// stream (sink input), in order of first appearance; `bundleID` is the client identifier
// resolved from the stream (Linux/ClientIdentity.hpp); a stream running (not corked)
// counts in its direction.
//
// Code reaches it through AudioProcessList::current(), which tests replace with a
// FakeAudioProcessList (ScopedAudioProcessList). Safe to call from any thread, also
// concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

struct AudioProcessRecord {
  std::optional<std::int32_t> pid;
  std::optional<std::string> bundleID;
  std::optional<bool> isRunning;
  std::optional<bool> isRunningInput;
  std::optional<bool> isRunningOutput;
  friend bool operator==(const AudioProcessRecord&, const AudioProcessRecord&) = default;
};

// One stream of the sound server and what it is taken for, for people checking why a
// program is or is not recognised as a client (vorn-probe). On Linux: the property that
// named the stream's client ("application.id", "Flatpak id" or "binary", the rules of
// Linux/ClientIdentity.hpp), the value it held, and the identity table's client for that
// value.
struct AudioStreamRecord {
  bool input = false;    // recording; false: playing
  bool running = false;  // not paused (corked)
  std::optional<std::int32_t> pid;
  std::string application;              // the stream's application name; "" when it gives none
  std::optional<std::string> bundleID;  // what it resolves to; none leaves it out of processes()
  std::string rule;                     // "" when nothing named the client
  std::string matchedName;
  std::string tableClient;  // "" when the value is not in the identity table
  friend bool operator==(const AudioStreamRecord&, const AudioStreamRecord&) = default;
};

// The streams, or why the sound server could not be asked.
struct AudioStreamSurvey {
  std::optional<std::string> unreachable;  // what was tried and what went wrong; none when it answered
  std::vector<AudioStreamRecord> streams;  // recording streams first, each in the server's order
  friend bool operator==(const AudioStreamSurvey&, const AudioStreamSurvey&) = default;
};

class AudioProcessList {
 public:
  virtual ~AudioProcessList() = default;

  // The records in the system's order; none when the list itself cannot be read. On
  // Linux a server that cannot be reached, or does not answer within a second, gives the
  // empty list, and the next call connects again.
  virtual std::optional<std::vector<AudioProcessRecord>> processes() const = 0;

  // Every stream with the way its client was identified; slower than processes(), for
  // tools.
  virtual AudioStreamSurvey streams() const = 0;

  static const AudioProcessList& current() { return currentService<AudioProcessList>(system()); }
  static const AudioProcessList& system();
};

using ScopedAudioProcessList = ScopedService<AudioProcessList>;

}  // namespace vorn
