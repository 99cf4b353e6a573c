/*
 * Maps each lexicon source to its localized label.
 */
#include "Models/Lexicon/LexiconSource.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

std::string label(LexiconSource source) {
  switch (source) {
    case LexiconSource::manual: return VornCoreL10n::string("Added manually");
    case LexiconSource::correction: return VornCoreL10n::string("Learned from a correction");
    case LexiconSource::speaker: return VornCoreL10n::string("Speaker name");
    case LexiconSource::participants: return VornCoreL10n::string("Participant list");
    case LexiconSource::ocr: return VornCoreL10n::string("On-screen text");
  }
  // Reached only by a value outside the enumerators. With no default case above, the compiler can
  // warn when a new source lacks a label.
  return VornCoreL10n::string("Added manually");
}

}  // namespace vorn
