#pragma once
// The failures of enrolling a person in the voiceprint library that the user is shown.
// what() is the localized description, looked up by its English text; the description of
// tooShort does not carry the measured total, which the case keeps for the caller.

#include <cstdint>
#include <stdexcept>
#include <variant>

namespace vorn {

class VoiceprintError : public std::runtime_error {
 public:
  // Less speech than enrolment needs; `totalMs` is what the segments gave.
  struct tooShort {
    std::int64_t totalMs = 0;
    friend bool operator==(const tooShort&, const tooShort&) = default;
  };
  // A name that is empty once blanks and line breaks are trimmed.
  struct emptyName {
    friend bool operator==(const emptyName&, const emptyName&) = default;
  };
  // The engine gave an embedding with a value that is not a finite number, which can
  // neither be compared nor stored.
  struct unusableEmbedding {
    friend bool operator==(const unusableEmbedding&, const unusableEmbedding&) = default;
  };
  using Case = std::variant<tooShort, emptyName, unusableEmbedding>;

  explicit VoiceprintError(Case value);

  const Case& value() const { return value_; }
  friend bool operator==(const VoiceprintError& a, const VoiceprintError& b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

}  // namespace vorn
