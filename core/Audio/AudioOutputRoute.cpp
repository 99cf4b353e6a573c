/*
 * Classifies an output by its port, then by its bus when the port settles nothing.
 */
#include "Audio/AudioOutputRoute.hpp"

namespace vorn::AudioOutputRoute {

bool isPrivate(const std::optional<SystemAudioOutput>& output) {
  if (!output) return false;
  switch (output->port) {
    case SystemAudioOutput::Port::headphones:
    case SystemAudioOutput::Port::headset:
      return true;
    case SystemAudioOutput::Port::speaker:
      return false;
    case SystemAudioOutput::Port::other:
      break;
  }
  // A Bluetooth device whose port reads `speaker` never gets here: it has already returned false.
  return output->bus == "bluetooth";
}

bool isPrivateListening() { return isPrivate(SystemAudio::current().defaultOutput()); }

}  // namespace vorn::AudioOutputRoute
