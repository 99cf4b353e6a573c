// A summary run: one call for a short meeting, the chunk map and the merge for a long one.

#include "Engines/Summary/SummaryEngine.hpp"

#include <algorithm>

#include "Engines/Lexicon/LexiconPrompt.hpp"
#include "Infra/Concurrency/AsyncStream.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Logging/ProviderError.hpp"

namespace vorn {
namespace {

// Chunk calls of one run in flight at once.
constexpr std::size_t kConcurrentChunks = 3;

void clean(std::optional<std::int64_t>& evidence, const SummaryEngine::LineRange& range) {
  if (evidence && !range.contains(*evidence)) evidence.reset();
}

// An absent list stays absent rather than becoming empty, and an item whose evidence is reset
// keeps its place and its text.
template <class Item>
void cleanAll(std::optional<std::vector<Item>>& items, const SummaryEngine::LineRange& range) {
  if (!items) return;
  for (Item& item : *items) clean(item.evidence, range);
}

}  // namespace

SummaryEngine::SummaryEngine(std::shared_ptr<const OpenAIChatClient> client, Options options)
    : client_(std::move(client)), options_(std::move(options)) {}

// Taking the fixed prompt as a function pointer lets the chunk calls and the merging call share
// the same language choice and glossary block.
std::string SummaryEngine::systemPrompt(std::string (*fixed)(std::string_view)) const {
  return fixed(options_.outputLanguage) + LexiconPrompt::block(options_.lexiconTerms, options_.outputLanguage);
}

// The literal true asks for JSON mode, which parse relies on to find an object in the reply.
std::string SummaryEngine::call(const std::string& instructions, const std::string& input) const {
  return client_->complete(instructions, input, true, options_.temperature, options_.maxTokens, options_.effort);
}

SummaryEngine::DocOutcome SummaryEngine::generateDocOutcome(const Transcript& transcript,
                                                            const std::string& meetingTitle,
                                                            const StageHandler& onStage) const {
  // This list defines the line numbering, so the same list must reach materialize, or evidence
  // would resolve to the wrong utterances.
  const std::vector<Utterance> live = liveUtterances(transcript);
  if (live.empty()) throw ProviderError(ProviderError::emptyTranscript{});
  const std::vector<std::string> lines = numberedLines(live, transcript.speakers);
  const std::vector<LineRange> ranges = chunkRanges(lines);

  if (ranges.size() <= 1) {
    const std::string reply = call(systemPrompt(&docSystemPrompt), userPrompt(meetingTitle, lines, {}, {}));
    return DocOutcome{materialize(parse<WireDoc>(reply), live), std::nullopt};
  }
  return mapAndMerge(live, lines, ranges, transcript, meetingTitle, onStage);
}

SummaryDocResult SummaryEngine::generateDoc(const Transcript& transcript, const std::string& meetingTitle) const {
  return generateDocOutcome(transcript, meetingTitle).result;
}

// The chunk tasks only read the locals they borrow. The counters, the slots and the task list are
// touched by the run's own thread alone, so no lock is needed.
SummaryEngine::DocOutcome SummaryEngine::mapAndMerge(const std::vector<Utterance>& live,
                                                     const std::vector<std::string>& lines,
                                                     const std::vector<LineRange>& ranges,
                                                     const Transcript& transcript, const std::string& meetingTitle,
                                                     const StageHandler& onStage) const {
  // Calling an empty std::function throws, so a run without a handler has to skip the call.
  const auto report = [&](const Stage& stage) {
    if (onStage) onStage(stage);
  };
  const std::size_t n = ranges.size();
  const auto total = static_cast<std::int64_t>(n);
  const std::string instructions = systemPrompt(&docSystemPrompt);

  // Each chunk task hands back only its index; its reply or error stays in its own Task,
  // read by the run alone. The tasks borrow the locals above, so they are declared after
  // them and ended (cancelled and joined) before the run returns, however it returns.
  auto channel = AsyncStream<std::size_t>::make();
  AsyncStream<std::size_t>& finished = channel.stream;
  const AsyncStream<std::size_t>::Continuation finishing = channel.continuation;
  std::vector<Task<WireDoc>> chunks(n);
  // All chunks are cancelled before any is destroyed, so the waits for them overlap instead of
  // adding up.
  const auto cancelAll = [&] {
    for (Task<WireDoc>& chunk : chunks) chunk.cancel();
    chunks.clear();
  };
  std::size_t started = 0;
  const auto startNext = [&] {
    const std::size_t i = started++;
    chunks[i] = Task<WireDoc>([this, i, &ranges, &lines, &instructions, &meetingTitle, total,
                               finishing] {
      // A destructor sends the index whether the body returns or throws, so the loop below gets
      // one index for each task that ends. It is sent before the task has handed over its outcome,
      // which is why the run still goes through value().
      struct Announce {
        const AsyncStream<std::size_t>::Continuation& sink;
        std::size_t index;
        ~Announce() { sink.yield(index); }
      } announce{finishing, i};
      const LineRange range = ranges[i];
      std::optional<std::int64_t> boundary;
      if (i > 0 && range.lower < ranges[i - 1].upper) boundary = ranges[i - 1].upper;
      // The lines already carry their meeting-wide numbers, so a chunk's evidence needs no
      // shifting afterwards.
      const std::vector<std::string> chunkLines(lines.begin() + range.lower, lines.begin() + range.upper);
      const std::string input =
          userPrompt(meetingTitle, chunkLines, std::pair{static_cast<std::int64_t>(i) + 1, total}, boundary);
      return sanitizePartial(parse<WireDoc>(call(instructions, input)), range);
    });
  };

  report(Stage::mapping{0, total});
  while (started < std::min(n, kConcurrentChunks)) startNext();

  // Chunks finish in any order. Storing replies by index restores meeting order, on which the
  // merge's chunk-topic ids depend.
  std::vector<std::optional<WireDoc>> slots(n);
  // Each pass takes one finished chunk and starts at most one more. With five chunks, three start
  // at once, the fourth after the first finish and the fifth after the second.
  for (std::int64_t done = 1; done <= total; ++done) {
    const std::optional<std::size_t> index = finished.next();
    if (!index) {
      // The run was cancelled: so are its chunks, and the run ends with the error of the
      // first interrupted call (a cancellation when every call had already finished).
      for (Task<WireDoc>& chunk : chunks) chunk.cancel();
      // An entry is empty when its chunk was never started or was already collected. The others
      // are asked for their value only so that a stored error is rethrown, lowest index first.
      for (Task<WireDoc>& chunk : chunks) {
        if (!chunk.isEmpty()) chunk.value();
      }
      cancelAll();
      throw CancellationError();
    }
    try {
      slots[*index] = chunks[*index].value();
    } catch (...) {
      cancelAll();
      throw;
    }
    // The empty task marks this chunk as collected, which the isEmpty test above depends on.
    chunks[*index] = Task<WireDoc>();
    report(Stage::mapping{done, total});
    if (started < n) startNext();
  }

  std::vector<WireDoc> partials;
  partials.reserve(n);
  // The loop ends normally only after n distinct indices have each filled a slot, so every slot
  // holds a reply here.
  for (std::optional<WireDoc>& slot : slots) partials.push_back(std::move(*slot));

  report(Stage::reducing{});
  const ReduceContext context = reduceDigest(partials, meetingTitle);
  // The whitelist comes from the same digest the model reads, so assembleWire can drop any
  // evidence number that was not shown to it.
  const WireReduce reduce = parse<WireReduce>(call(systemPrompt(&reducePrompt), context.input));
  const WireDoc merged = assembleWire(reduce, partials, context.whitelist);
  // The digest is made from the merged reply, not the materialized result, because it needs line
  // numbers and materialize turns those into time spans.
  return DocOutcome{materialize(merged, live), boardDigest(merged, transcript.speakers)};
}

std::string SummaryEngine::userPrompt(const std::string& title, const std::vector<std::string>& lines,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> chunk,
                                      std::optional<std::int64_t> contextBoundary) {
  // This is only a reservation. The 512 bytes allow for the fixed text, and a longer prompt simply
  // grows the string.
  std::size_t size = title.size() + 512;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  text += "会议标题:";
  text += title;
  text += "\n";
  if (chunk) {
    text += "(这是长会议的第 ";
    text += std::to_string(chunk->first);
    text += "/";
    text += std::to_string(chunk->second);
    text += " 段,请只就本段内容生成部分纪要,勿臆测其他段落)\n";
    // A boundary has an effect only together with a chunk number. The note lets the model cite
    // overlap lines without writing items for them, which agrees with sanitizePartial accepting
    // the chunk's whole range, overlap included.
    if (contextBoundary) {
      text += "(行编号小于 ";
      text += std::to_string(*contextBoundary);
      text += " 的行是上一段的结尾,仅供衔接理解:不要为它们生成条目,但引用其编号作 evidence 是允许的)\n";
    }
    text += "(若本段除衔接行外几乎没有新内容,仍须输出完整 JSON:overview 一句说明本段为上文延续,各数组为空)\n";
  }
  text += "\n逐字稿:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  text += "\n\n请按 schema 生成 JSON 纪要。";
  return text;
}

SummaryEngine::WireDoc SummaryEngine::sanitizePartial(WireDoc doc, const LineRange& validRange) {
  cleanAll(doc.takeaways, validRange);
  cleanAll(doc.decisions, validRange);
  cleanAll(doc.actionItems, validRange);
  cleanAll(doc.openQuestions, validRange);
  if (doc.topics) {
    for (WireTopic& topic : *doc.topics) {
      // Both ends are line numbers that must lie inside the chunk. For 40..<80, [42, 79] stays,
      // while [42, 80] and [42] are reset. The size is tested first, so a short list is never
      // indexed, and the topic itself survives without its range.
      if (topic.range && !(topic.range->size() == 2 && validRange.contains((*topic.range)[0]) &&
                           validRange.contains((*topic.range)[1]))) {
        topic.range.reset();
      }
      if (!topic.groups) continue;
      for (WireGroup& group : *topic.groups) {
        for (WirePoint& point : group.points) clean(point.evidence, validRange);
      }
    }
  }
  return doc;
}

}  // namespace vorn
