#pragma once
// The summary engine: turns a meeting's transcript into its summary document and action
// items through the model service, and gives the text digest from which a long meeting's
// board is drawn.
//
// The model never sees stored values. The transcript's live utterances (neither echoes
// nor deleted) become numbered lines, "[n] [mm:ss] speaker: text", and every number the
// model and the engine exchange (evidence, topic ranges, chunk boundaries, the merge's
// chapter ranges and whitelist) is a position in that live list, counted from 0.
//
// A meeting whose lines fit the character budget is summarised by one JSON-mode call. A
// longer one is cut into overlapping chunks, each summarised by its own call, at most
// three at a time; one more call merges the chunk replies. Replies are decoded strictly
// (one wrong type anywhere rejects the reply) and only then cleaned: numbers that point
// nowhere are dropped, empty sections vanish, decisions that repeat a takeaway go.
//
// An engine is a plain value holding a shared client and its options; it keeps no state,
// so one engine may serve several runs at once, on any threads. The static operations are
// pure (materialisation draws random ids) and never fail unless they say so.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Models/Board/SummaryBoard.hpp"
#include "Models/Lexicon/LexiconEntry.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"
#include "Net/OpenAIChatClient.hpp"

namespace vorn {

class SummaryEngine {
 public:
  // MARK: Options and progress

  struct Options {
    // "en" picks the English language line of every system prompt, anything else the
    // Chinese one; also handed to the glossary block.
    std::string outputLanguage;
    // Characters (user-perceived) of numbered lines one chunk may hold. Zero or less
    // makes every line a chunk of its own.
    std::int64_t chunkBudgetChars = 0;
    // Lines by which a chunk reaches back into the previous one. Zero makes chunks touch;
    // a negative overlap leaves that many lines out after each chunk.
    std::int64_t overlapUtterances = 0;
    std::int64_t maxTokens = 0;  // max_output_tokens of every call of a run
    double temperature = 0;
    std::vector<LexiconTerm> lexiconTerms{};  // for the glossary block of the system prompts
    // Absent: the requests carry no reasoning setting.
    std::optional<OpenAIChatClient::ReasoningEffort> effort{};
  };

  // Progress of a long run: chunk calls finished of all chunks, then the merging call.
  struct Stage {
    struct mapping {
      std::int64_t done = 0;
      std::int64_t total = 0;
      friend bool operator==(const mapping&, const mapping&) = default;
    };
    struct reducing {
      friend bool operator==(const reducing&, const reducing&) = default;
    };
    std::variant<mapping, reducing> value;

    Stage(mapping stage) : value(stage) {}
    Stage(reducing stage) : value(stage) {}
    friend bool operator==(const Stage&, const Stage&) = default;
  };

  // Called on the run's own thread, one stage at a time; a caller that shows stages moves
  // to the main thread itself.
  using StageHandler = std::function<void(const Stage&)>;

  struct DocOutcome {
    SummaryDocResult result;
    // The board digest of the merged document; present only when the document came from
    // the merge.
    std::optional<std::string> boardDigest;
  };

  // A half-open range of line numbers, lower..<upper.
  struct LineRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool contains(std::int64_t line) const { return lower <= line && line < upper; }
    friend bool operator==(const LineRange&, const LineRange&) = default;
  };

  // MARK: Reply values
  //
  // What the model writes, decoded by exact key names. Optional fields are absent when the
  // key is missing or null; an absent list stays apart from an empty one. Numbers are line
  // numbers, unchecked here.

  struct WireTakeaway {
    std::string text;
    std::optional<std::vector<std::string>> emphases{};
    std::optional<std::int64_t> evidence{};
  };
  struct WirePoint {
    std::optional<std::string> label{};
    std::string text;
    std::optional<std::int64_t> evidence{};
  };
  struct WireGroup {
    std::optional<std::string> title{};
    std::vector<WirePoint> points{};
  };
  struct WireTopic {
    std::string title;
    std::optional<std::vector<std::int64_t>> range{};  // only two numbers have a meaning
    std::optional<std::vector<WireGroup>> groups{};
  };
  // A decision or an open question.
  struct WireBullet {
    std::string text;
    std::optional<std::int64_t> evidence{};
  };
  struct WireAction {
    std::string text;
    std::optional<std::string> assignee{};
    std::optional<std::string> due{};
    std::optional<std::int64_t> evidence{};
  };
  struct WireTerm {
    std::string term;
    std::string definition;
  };
  // The reply of a whole-meeting or chunk call.
  struct WireDoc {
    std::optional<std::string> headline{};
    std::string overview;
    std::optional<std::vector<WireTakeaway>> takeaways{};
    std::optional<std::vector<WireTopic>> topics{};
    std::optional<std::vector<WireBullet>> decisions{};
    std::optional<std::vector<WireAction>> actionItems{};
    std::optional<std::vector<WireBullet>> openQuestions{};
    std::optional<std::vector<WireTerm>> glossary{};
  };
  // A chapter of the merge: a title over chunk-topic ids ("b2t3": chunk 2, topic 3).
  struct WireChapter {
    std::string title;
    std::vector<std::string> parts;
  };
  // The reply of the merging call: the overall items and the chapter plan, no topics.
  struct WireReduce {
    std::optional<std::string> headline{};
    std::string overview;
    std::optional<std::vector<WireTakeaway>> takeaways{};
    std::optional<std::vector<WireBullet>> decisions{};
    std::optional<std::vector<WireAction>> actionItems{};
    std::optional<std::vector<WireBullet>> openQuestions{};
    std::optional<std::vector<WireTerm>> glossary{};
    std::optional<std::vector<WireChapter>> chapters{};
  };

  // The merging call's input and the evidence numbers printed in it.
  struct ReduceContext {
    std::string input;
    std::set<std::int64_t> whitelist;
  };

  // MARK: Runs

  SummaryEngine(std::shared_ptr<const OpenAIChatClient> client, Options options);

  const Options& options() const { return options_; }

  // One run, blocking the calling thread (not the main thread). A short meeting costs one
  // call and reports no stage; a meeting of n chunks costs n + 1 calls and reports
  // mapping(0, n), mapping(k, n) as chunk calls finish, then reducing. Throws
  // ProviderError: emptyTranscript before any call when no utterance is live, the
  // client's errors unchanged, malformedResponse for a reply that is no JSON object or
  // does not fit the schema. In the map the first chunk to fail ends the run with its
  // error, after the chunks still running are cancelled and awaited; nothing partial is
  // returned. Cancelling the calling task cancels the chunk calls in flight.
  DocOutcome generateDocOutcome(const Transcript& transcript, const std::string& meetingTitle,
                                const StageHandler& onStage = {}) const;
  // The same run without stages; the document and action items alone.
  SummaryDocResult generateDoc(const Transcript& transcript, const std::string& meetingTitle) const;

  // MARK: Boards

  // The board of a meeting that fits one request, from its numbered lines; one call without
  // JSON mode. Throws ProviderError: emptyTranscript before any call when no utterance is
  // live, the client's errors, malformedResponse when the reply does not read as a board.
  SummaryBoard generateBoard(const Transcript& transcript, const std::string& meetingTitle) const;
  // The board of a long meeting, from the digest of its summary; the reply's line
  // references count the live utterances of `transcript`. Fails as the other variant.
  SummaryBoard generateBoard(const std::string& digest, const Transcript& transcript,
                             const std::string& meetingTitle) const;

  // MARK: Lines and chunks

  // The utterances that count as content, in transcript order: the numbered list.
  static std::vector<Utterance> liveUtterances(const Transcript& transcript);
  // One line per utterance: "[" n "] [" timestamp "] " speaker ": " text, where speaker is
  // the name of the first speaker with the utterance's speaker id, "?" when none has it.
  static std::vector<std::string> numberedLines(const std::vector<Utterance>& utterances,
                                                const std::vector<Speaker>& speakers);
  // The chunk ranges of the lines under this engine's budget and overlap: one range over
  // all lines when their characters total at most the budget (0..<0 for no lines), else
  // ranges in ascending order of their lower bounds. A chunk always takes its first line,
  // however long, and starts at least one line after the previous chunk's start.
  std::vector<LineRange> chunkRanges(const std::vector<std::string>& lines) const;
  // Whether a run over this transcript would cut it into chunks; false without live lines.
  bool isMultiChunk(const Transcript& transcript) const;

  // The input text of a summary call: the title, the chunk notes when `chunk` (number from
  // 1, count) is given, with the boundary note when `contextBoundary` is given too, the
  // lines joined by "\n" and the closing request.
  static std::string userPrompt(const std::string& title, const std::vector<std::string>& lines,
                                std::optional<std::pair<std::int64_t, std::int64_t>> chunk,
                                std::optional<std::int64_t> contextBoundary);
  // A chunk reply with every evidence outside `validRange` and every topic range that is
  // not two numbers inside it made absent; nothing else changes.
  static WireDoc sanitizePartial(WireDoc doc, const LineRange& validRange);

  // MARK: Replies

  // The JSON object cut from the first "{" to the last "}" of `reply`, decoded strictly.
  // Throws ProviderError::malformedResponse with "响应里没有 JSON 对象" when there is no
  // such span, and with "纪要 JSON 不符合 schema:" and the reader's description when it does
  // not decode. T is WireDoc or WireReduce.
  template <class T>
  static T parse(std::string_view reply);

  // The system prompt of whole-meeting and chunk calls, before the glossary block: the
  // fixed rules and schema, then the language line ("en": English, else Chinese).
  static std::string docSystemPrompt(std::string_view language);

  // MARK: Materialisation

  // The library's values of a reply, with `utterances` the live list that numbered the
  // lines. Line numbers become the time spans of their utterances (none when out of
  // range); empty groups and topics vanish; emphases that do not occur in their takeaway
  // and decisions that repeat a takeaway are dropped; every element gets a new id.
  static SummaryDocResult materialize(const WireDoc& doc, const std::vector<Utterance>& utterances);
  // The decisions that repeat no takeaway, in order.
  static std::vector<WireBullet> dedupedDecisions(const std::vector<WireBullet>& decisions,
                                                  const std::vector<WireTakeaway>& takeaways);
  // The letters, marks and numbers of `text`, lower-cased.
  static std::string dedupeKey(std::string_view text);
  // The pairs of adjacent characters of `key`; a one-character key gives itself.
  static std::set<std::string> charBigrams(std::string_view key);

  // MARK: Merge

  // The merging call's input over the chunk replies (in chunk order) and its whitelist.
  static ReduceContext reduceDigest(const std::vector<WireDoc>& partials, const std::string& title);
  // The merging call's system prompt, before the glossary block.
  static std::string reducePrompt(std::string_view language);
  // One document from the merging reply and the chunk replies: the reply's items with
  // evidence kept only when whitelisted, the chunk topics stitched by the chapter plan.
  static WireDoc assembleWire(const WireReduce& reduce, const std::vector<WireDoc>& partials,
                              const std::set<std::int64_t>& whitelist);

  // MARK: Board digest

  // The text digest of a document for the board of a long meeting: speakers, headline,
  // overview, items with their evidence numbers, chapters with their first two points.
  static std::string boardDigest(const WireDoc& doc, const std::vector<Speaker>& speakers);
  // The digest of a stored summary: each evidence span becomes the number of the first live
  // utterance starting exactly there; the stored action items supply the to-dos.
  std::string boardDigest(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems,
                          const Transcript& transcript) const;

 private:
  std::string systemPrompt(std::string (*fixed)(std::string_view)) const;
  std::string call(const std::string& instructions, const std::string& input) const;
  DocOutcome mapAndMerge(const std::vector<Utterance>& live, const std::vector<std::string>& lines,
                         const std::vector<LineRange>& ranges, const Transcript& transcript,
                         const std::string& meetingTitle, const StageHandler& onStage) const;

  std::shared_ptr<const OpenAIChatClient> client_;
  Options options_;
};

}  // namespace vorn
