#pragma once
// Speakers for the engine tests' transcripts.

#include <cstdint>
#include <string>

#include "Models/Transcript.hpp"

namespace vorn::fixture {

// A speaker with a fresh random identifier.
inline Speaker person(std::string name, bool isMe = false, std::int64_t colorIndex = 0) {
  Speaker s;
  s.id = UUID::random();
  s.name = std::move(name);
  s.isMe = isMe;
  s.colorIndex = colorIndex;
  return s;
}

}  // namespace vorn::fixture
