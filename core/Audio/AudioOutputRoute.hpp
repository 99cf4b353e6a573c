#pragma once
// Whether what the computer plays reaches the user's ears alone (headphones, a headset,
// Bluetooth) rather than the room, where the microphone hears it too. Capture decides on
// echo cancellation by it and records it in the journal; playback reads it as well.
// A plain query of the sound system (SystemAudio), no state; safe on any thread.

#include <optional>

#include "Platform/SystemAudio.hpp"

namespace vorn::AudioOutputRoute {

// The default output's active port decides first: headphones or a headset → true, a
// speaker → false. Otherwise a Bluetooth device counts as private. No default output
// → false.
bool isPrivateListening();

// The same rule over an output the caller has already read.
bool isPrivate(const std::optional<SystemAudioOutput>& output);

}  // namespace vorn::AudioOutputRoute
