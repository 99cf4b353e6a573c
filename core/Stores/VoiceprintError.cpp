/*
 * Turns each enrolment failure into its localized text once, at construction, so what() keeps the
 * language of that moment.
 */
#include "Stores/VoiceprintError.hpp"

#include <string>

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

namespace {

std::string describe(const VoiceprintError::Case& value) {
  if (std::holds_alternative<VoiceprintError::tooShort>(value)) {
    return VornCoreL10n::string("Not enough clear speech to save a voiceprint — needs at least 5 seconds");
  }
  if (std::holds_alternative<VoiceprintError::emptyName>(value)) {
    return VornCoreL10n::string("Please enter a name");
  }
  // Reached by unusableEmbedding, and by any case later added to the variant without a branch
  // above: the compiler would not flag it.
  return VornCoreL10n::string("The voice could not be analyzed — please try another recording");
}

}  // namespace

VoiceprintError::VoiceprintError(Case value) : std::runtime_error(describe(value)), value_(value) {}

}  // namespace vorn
