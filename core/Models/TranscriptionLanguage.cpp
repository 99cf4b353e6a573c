/*
 * Gives the display name of a transcription language.
 */
#include "Models/TranscriptionLanguage.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

std::string displayName(TranscriptionLanguage language) {
  switch (language) {
    case TranscriptionLanguage::chineseMixed: return VornCoreL10n::string("Chinese");
    case TranscriptionLanguage::english: return "English";
    case TranscriptionLanguage::european: return VornCoreL10n::string("European languages");
  }
  // Reached only by a value outside the three enumerators, which gets an empty name.
  return {};
}

}  // namespace vorn
