// The numbered transcript lines every summary and board request is built from, and the
// cutting of a long meeting into chunks.

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "Engines/Export/ExportRenderer.hpp"
#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn {

// Gives the model numbered text lines to read and cuts them into index ranges that fit a size
// budget. liveUtterances filters first, and its result fixes the numbering: a line's number is the
// utterance's index in the filtered list, not in the transcript, so whoever turns a number back
// into an utterance needs that same list. numberedLines prints the list and chunkRanges cuts the
// printed lines. isMultiChunk runs all three just to learn whether more than one range comes out.
std::vector<Utterance> SummaryEngine::liveUtterances(const Transcript& transcript) {
  std::vector<Utterance> live;
  live.reserve(transcript.utterances.size());
  for (const Utterance& utterance : transcript.utterances) {
    if (!utterance.isContent()) continue;
    // The pipeline reads no word timings; leaving them out keeps the copy cheap.
    Utterance copy;
    copy.id = utterance.id;
    copy.speakerID = utterance.speakerID;
    copy.startMs = utterance.startMs;
    copy.endMs = utterance.endMs;
    copy.rawText = utterance.rawText;
    copy.editedText = utterance.editedText;
    copy.asrConfidence = utterance.asrConfidence;
    copy.lang = utterance.lang;
    live.push_back(std::move(copy));
  }
  return live;
}

std::vector<std::string> SummaryEngine::numberedLines(const std::vector<Utterance>& utterances,
                                                      const std::vector<Speaker>& speakers) {
  // The first speaker of an id names its lines, as Transcript::speaker finds it.
  std::unordered_map<UUID, std::string_view> names;
  names.reserve(speakers.size());
  for (const Speaker& speaker : speakers) names.emplace(speaker.id, speaker.name);

  std::vector<std::string> lines;
  lines.reserve(utterances.size());
  for (std::size_t n = 0; n < utterances.size(); ++n) {
    const Utterance& utterance = utterances[n];
    const auto found = names.find(utterance.speakerID);
    // An utterance whose speaker id is not in the list still gets its line, under "?", so the
    // numbering has no gaps.
    const std::string_view speaker = found == names.end() ? std::string_view("?") : found->second;
    const std::string& text = utterance.displayText();
    std::string line;
    line.reserve(speaker.size() + text.size() + 24);
    line += '[';
    line += std::to_string(n);
    line += "] [";
    line += ExportRenderer::timestamp(utterance.startMs);
    line += "] ";
    line += speaker;
    line += ": ";
    line += text;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<SummaryEngine::LineRange> SummaryEngine::chunkRanges(const std::vector<std::string>& lines) const {
  const auto n = static_cast<std::int64_t>(lines.size());
  const std::int64_t budget = options_.chunkBudgetChars;
  const std::int64_t overlap = options_.overlapUtterances;

  std::vector<std::int64_t> lengths;
  lengths.reserve(lines.size());
  std::int64_t total = 0;
  for (const std::size_t count : Unicode::characterCounts(lines)) {
    lengths.push_back(static_cast<std::int64_t>(count));
    total += lengths.back();
  }
  // An empty list totals 0 and so returns the single range {0, 0} here; the check below is reached
  // with no lines only when the budget is negative.
  if (total <= budget) return {LineRange{0, n}};
  if (n == 0) return {};

  std::vector<LineRange> ranges;
  std::int64_t start = 0;
  while (start < n) {
    // The first line is taken whatever its length, so a line longer than the budget forms a chunk
    // of its own.
    std::int64_t end = start + 1;
    std::int64_t size = lengths[static_cast<std::size_t>(start)];
    // With lengths 40, 50, 30, 60, a budget of 100 and an overlap of 1, the ranges are [0, 2), [1,
    // 3) and [2, 4).
    while (end < n && size + lengths[static_cast<std::size_t>(end)] <= budget) {
      size += lengths[static_cast<std::size_t>(end)];
      ++end;
    }
    ranges.push_back({start, end});
    // Stopping here, before the step back, avoids a last chunk made only of lines already covered,
    // [3, 4) in that example.
    if (end >= n) break;
    // end − overlap, saturated: a huge negative overlap only means "past the last line".
    std::int64_t back = 0;
    if (__builtin_sub_overflow(end, overlap, &back)) back = std::numeric_limits<std::int64_t>::max();
    // At least one line forward, or an overlap as long as the chunk would repeat it forever.
    start = std::max(start + 1, back);
  }
  return ranges;
}

bool SummaryEngine::isMultiChunk(const Transcript& transcript) const {
  const std::vector<Utterance> live = liveUtterances(transcript);
  if (live.empty()) return false;
  return chunkRanges(numberedLines(live, transcript.speakers)).size() > 1;
}

}  // namespace vorn
