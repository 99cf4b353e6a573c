// The board requests: one call each, JSON mode off, read by the board materialiser.

#include "Engines/Board/BoardMaterialize.hpp"
#include "Engines/Board/BoardPrompt.hpp"
#include "Engines/Lexicon/LexiconPrompt.hpp"
#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/Logging/ProviderError.hpp"

namespace vorn {
namespace {

// Called before any prompt is built, so a transcript without live utterances throws instead of
// costing a model call.
std::vector<Utterance> liveOrThrow(const Transcript& transcript) {
  std::vector<Utterance> live = SummaryEngine::liveUtterances(transcript);
  if (live.empty()) throw ProviderError(ProviderError::emptyTranscript{});
  return live;
}

}  // namespace

// The same `live` list numbers the lines of the prompt and goes to the materialiser with the
// reply. Filtering or reordering it in between would put the line numbers the model saw out of
// step with the utterances.
SummaryBoard SummaryEngine::generateBoard(const Transcript& transcript, const std::string& meetingTitle) const {
  const std::vector<Utterance> live = liveOrThrow(transcript);
  // The two texts are joined with nothing between them, so any separator has to come from one of
  // them.
  const std::string instructions = BoardPrompt::system(options_.outputLanguage, BoardPrompt::Input::transcript) +
                                   LexiconPrompt::block(options_.lexiconTerms, options_.outputLanguage);
  const std::string input = BoardPrompt::user(meetingTitle, numberedLines(live, transcript.speakers));
  const std::string reply = client_->complete(instructions, input, false, options_.temperature, options_.maxTokens,
                                              options_.effort);
  return BoardMaterialize::board(reply, live);
}

// The model sees the digest in place of the transcript's lines, yet the transcript is still
// required: its live utterances are what the reply is materialised against, and without any this
// throws even when the digest has text.
SummaryBoard SummaryEngine::generateBoard(const std::string& digest, const Transcript& transcript,
                                          const std::string& meetingTitle) const {
  const std::vector<Utterance> live = liveOrThrow(transcript);
  const std::string instructions = BoardPrompt::system(options_.outputLanguage, BoardPrompt::Input::digest) +
                                   LexiconPrompt::block(options_.lexiconTerms, options_.outputLanguage);
  const std::string reply = client_->complete(instructions, BoardPrompt::digestUser(meetingTitle, digest), false,
                                              options_.temperature, options_.maxTokens, options_.effort);
  return BoardMaterialize::board(reply, live);
}

}  // namespace vorn
