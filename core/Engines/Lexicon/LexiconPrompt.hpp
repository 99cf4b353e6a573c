#pragma once
// The glossary block appended to the summary and board prompts: the meeting's proper
// nouns with the forms recognition misheard them as, and the rules that let the model
// correct only words that sound like an entry. Pure; safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "Models/Lexicon/LexiconEntry.hpp"

namespace vorn::LexiconPrompt {

// The block for `terms` in the language the notes are written in: English for exactly
// "en", Chinese for anything else ("EN", "en-US" and "" included). Terms whose surface is
// empty or blanks only are left out, the others listed as given (at most four aliases
// each); "" when none is left. The block starts with two line feeds and ends without one.
std::string block(const std::vector<LexiconTerm>& terms, std::string_view language);

}  // namespace vorn::LexiconPrompt
