#pragma once
// Small transcripts, replies and golden texts for the summary engine's tests.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/JSON/JsonWriter.hpp"
#include "support/FixedUUID.hpp"

namespace vorn::testing {

// The options the summary store runs with.
inline SummaryEngine::Options storeOptions(std::string language = "zh") {
  return SummaryEngine::Options{.outputLanguage = std::move(language),
                                .chunkBudgetChars = 24000,
                                .overlapUtterances = 6,
                                .maxTokens = 16384,
                                .temperature = 0.3,
                                .lexiconTerms = {},
                                .effort = OpenAIChatClient::ReasoningEffort::disabled};
}

inline Speaker speaker(unsigned n, std::string name) {
  Speaker s;
  s.id = uuid(n);
  s.name = std::move(name);
  return s;
}

// An utterance of speaker `who` from `startMs` to `startMs` + 1000; its id is 1000 + startMs / 1000.
inline Utterance line(unsigned who, std::int64_t startMs, std::string text) {
  Utterance u;
  u.id = uuid(1000 + static_cast<unsigned>(startMs / 1000));
  u.speakerID = uuid(who);
  u.startMs = startMs;
  u.endMs = startMs + 1000;
  u.rawText = std::move(text);
  return u;
}

inline Utterance echo(Utterance u) {
  u.echoOf = uuid(999);
  return u;
}

inline Utterance deleted(Utterance u) {
  u.deletedAt = Date{0};
  return u;
}

// `count` live lines "line k" one second apart, by speaker 1 ("A").
inline Transcript transcriptOf(std::size_t count, std::size_t textChars = 4) {
  Transcript t;
  t.speakers = {speaker(1, "A")};
  for (std::size_t k = 0; k < count; ++k) {
    t.utterances.push_back(line(1, static_cast<std::int64_t>(k) * 1000, std::string(textChars, 'x')));
  }
  return t;
}

// The live utterances at 0, 1000, 2000, … ms, as many as asked.
inline std::vector<Utterance> liveLines(std::size_t count) { return SummaryEngine::liveUtterances(transcriptOf(count)); }

// The body of a generation reply whose text is `text`.
inline std::string generationReply(const std::string& text) {
  JsonWriter out;
  out.writeString(text);
  return R"({"id":"r","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":)" +
         out.bytes() + "}]}]}";
}

// The text a malformedResponse carries, or "another case" for any other error.
inline std::string malformedMessage(const ProviderError& error) {
  const auto* malformed = std::get_if<ProviderError::malformedResponse>(&error.error());
  return malformed ? malformed->message : "another case";
}

inline std::string golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(VORN_SUMMARY_GOLDEN_DIR) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace vorn::testing
