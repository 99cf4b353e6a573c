/*
 * Replaces a repeated key's value in place, keeping its position; new keys go last.
 */
#include "Infra/Logging/LogMetadata.hpp"

namespace vorn {

void LogMetadata::set(LogStaticText key, LogValue value) {
  for (LogPair& pair : pairs_) {
    if (pair.key == key) {
      pair.value = std::move(value);
      return;
    }
  }
  pairs_.push_back(LogPair{key, std::move(value)});
}

}  // namespace vorn
