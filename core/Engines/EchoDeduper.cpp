#include "Engines/EchoDeduper.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Engines/CharacterKeys.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn::EchoDeduper {

namespace {

constexpr std::size_t kMinCharacters = 4;
constexpr std::int64_t kMinOverlapMs = 1;
constexpr double kMinShare = 0.6;
constexpr double kMinSimilarity = 0.8;

struct Span {
  std::int64_t startMs;
  std::int64_t endMs;
};

// Whether two lines overlap by at least 1 ms and by at least 0.6 of the shorter one.
bool overlapsEnough(Span mine, Span remote) {
  std::int64_t overlap = std::min(mine.endMs, remote.endMs) - std::max(mine.startMs, remote.startMs);
  if (overlap < kMinOverlapMs) return false;
  std::int64_t shorter = std::min(mine.endMs - mine.startMs, remote.endMs - remote.startMs);
  double share = static_cast<double>(overlap) / static_cast<double>(std::max<std::int64_t>(shorter, 1));
  return share >= kMinShare;
}

// Similarity reaches 0.8 only when the distance is at most a fifth of the longer text,
// and the distance is never below the difference in length: a cheap bound that spares
// most distance computations without changing any result.
bool cannotReachSimilarity(std::size_t m, std::size_t n) {
  std::size_t longer = std::max(m, n);
  if (longer == 0) return false;
  double bound = 1.0 - static_cast<double>(longer - std::min(m, n)) / static_cast<double>(longer);
  return bound < kMinSimilarity;
}

}  // namespace

std::string normalize(std::string_view text) {
  std::string lowered = Unicode::lowercased(text);
  std::string kept;
  kept.reserve(lowered.size());
  for (std::string_view character : Unicode::characters(lowered)) {
    char32_t first = Unicode::firstScalar(character);
    if (Unicode::isAlphabetic(first) || Unicode::isNumeric(first)) kept.append(character);
  }
  return kept;
}

Transcript markEchoes(const Transcript& transcript) {
  auto me = std::find_if(transcript.speakers.begin(), transcript.speakers.end(), [](const Speaker& s) { return s.isMe; });
  if (me == transcript.speakers.end()) return transcript;
  bool hasOther = std::any_of(transcript.speakers.begin(), transcript.speakers.end(), [](const Speaker& s) { return !s.isMe; });
  if (!hasOther) return transcript;
  const UUID userID = me->id;

  // Every line of the user meets every remote line; the time test runs over this compact
  // copy of their times rather than over whole utterances.
  std::vector<std::size_t> remote;
  std::vector<Span> remoteSpans;
  for (std::size_t i = 0; i < transcript.utterances.size(); ++i) {
    const Utterance& u = transcript.utterances[i];
    if (u.speakerID == userID) continue;
    remote.push_back(i);
    remoteSpans.push_back(Span{u.startMs, u.endMs});
  }
  if (remote.empty()) return transcript;

  Transcript result = transcript;
  detail::CharacterKeys characterKeys;
  // Remote texts are normalised only when a line of the user first meets them in time.
  std::vector<std::optional<std::vector<detail::CharacterKeys::Key>>> remoteKeys(transcript.utterances.size());

  for (Utterance& line : result.utterances) {
    if (line.speakerID != userID) continue;
    std::vector<detail::CharacterKeys::Key> mine = characterKeys.keys(normalize(line.rawText));
    if (mine.size() < kMinCharacters) continue;
    const Span mineSpan{line.startMs, line.endMs};
    for (std::size_t r = 0; r < remote.size(); ++r) {
      if (!overlapsEnough(mineSpan, remoteSpans[r])) continue;
      const std::size_t index = remote[r];
      const Utterance& other = transcript.utterances[index];
      auto& theirs = remoteKeys[index];
      if (!theirs) theirs = characterKeys.keys(normalize(other.rawText));
      if (cannotReachSimilarity(mine.size(), theirs->size())) continue;
      if (detail::similarity(mine, *theirs) < kMinSimilarity) continue;
      line.echoOf = other.id;
      break;
    }
  }
  return result;
}

}  // namespace vorn::EchoDeduper
