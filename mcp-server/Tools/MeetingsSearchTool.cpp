/*
 * Searches the library's text and returns snippets grouped by meeting for the meetings_search
 * tool. The run function checks the query, turns the arguments into a date range, a limit and a
 * set of hit kinds, and calls mcpSearch with a callback. The callback sees the matching meetings,
 * applies range and kinds, counts those that pass and picks the ones to show. The results for the
 * picked meetings are then formatted through snippet. Finding nothing at all and finding nothing
 * within the filters give different answers, since the caller's next step differs.
 */
#include <set>

#include "Database/VornSearch.hpp"
#include "Infra/ShortID.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/LibrarySearch.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"
#include "Tools/Graphemes.hpp"
#include "Tools/ToolFactories.hpp"
#include "Tools/ToolText.hpp"

namespace vorn::MeetingsSearchTool {

namespace {

// Counted in the terms that VornSearch makes of the query. The check in run refuses only what is
// above this, so exactly 64 pass.
constexpr std::size_t kLongestQueryWords = 64;

const char* const kDescription =
    "Full-text search across meeting titles, transcripts, and summaries in the local library. Chinese is matched per "
    "character and English per word, with Traditional and Simplified folded together, so partial words and "
    "mixed-language phrases both work. Returns matching snippets grouped by meeting, each with the timestamp where "
    "it was said.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Find which meeting discussed a topic, product, person, or decision\n"
    "- Answer \"what did we say about X\", \"when did we discuss Y\", \"did we ever talk about Z\"\n"
    "- Locate the exact moment something was mentioned, to quote it or play it back\n"
    "\n"
    "DO NOT USE FOR browsing by date with no keyword -> use meetings_list\n"
    "DO NOT USE FOR reading a whole meeting -> use meeting_get or transcript_get\n"
    "\n"
    "Pass plain text, not a query language: there is no AND/OR/NOT syntax and quotes are not operators. Multiple "
    "words are automatically required together. Returns snippets only \u2014 follow up with the meeting ID to read "
    "more.";

JSONValue inputSchema() {
  return Schema::object(
      {
          {"query", JSONValue::object({{"type", "string"},
                                       {"description",
                                        "Plain search text. Keep it short \u2014 two or three distinctive words work "
                                        "better than a sentence."}})},
          {"in", Schema::stringArray("Which parts of a meeting to search. \"transcript\" is what was actually said; "
                                     "\"summary\" is the AI-generated write-up including action items; \"title\" is "
                                     "the meeting name. Defaults to all three.",
                                     std::vector<std::string>{"title", "transcript", "summary"})},
          {"since", JSONValue::object({{"type", "string"},
                                       {"description",
                                        "Only meetings at or after this point. Relative (\"7d\") or absolute."}})},
          {"until", JSONValue::object({{"type", "string"},
                                       {"description", "Only meetings at or before this point. Same forms as `since`."}})},
          {"date_field", Schema::string("Which timestamp `since`/`until` apply to.",
                                        std::vector<std::string>{"added", "happened"}, std::string("added"))},
          {"limit", JSONValue::object({{"type", "integer"},
                                       {"description", "Maximum number of meetings returned (not snippets)."},
                                       {"minimum", 1},
                                       {"maximum", 50},
                                       {"default", 20}})},
      },
      {"query"});
}

// These words do two jobs: run compares them with the values of the `in` argument, and snippet
// prints them as labels. They must therefore match the strings listed in inputSchema.
const char* kindName(SearchHit::Kind kind) {
  switch (kind) {
    case SearchHit::Kind::transcript: return "transcript";
    case SearchHit::Kind::summary: return "summary";
    case SearchHit::Kind::title: return "title";
  }
  // Reached only for a value outside the enumerators; it gives the function a result on every
  // path.
  return "transcript";
}

// Shared by both answers without results in run, so their headers are worded alike.
std::string noMatchTitle(const std::string& query) { return "No matches for \"" + query + "\""; }

}  // namespace

std::string snippet(const SearchHit& hit) {
  std::string where = kindName(hit.kind);
  // A time is printed only for transcript hits that carry one; other kinds show just their label.
  if (hit.kind == SearchHit::Kind::transcript && hit.timeMs) where += " at " + Format::timestamp(*hit.timeMs);
  std::string text = oneLine(hit.text);
  // Graphemes::prefix returns nothing for a text that fits, so the ellipsis marks only real cuts:
  // 160 characters stay whole, 161 become the first 160 and the ellipsis. The text is put on one
  // line first, so the limit applies to what is shown.
  if (auto cut = Graphemes::prefix(text, 160)) text = *cut + "\u2026";
  return "- " + where + " \u2014 " + text;
}

std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  const JSONValue* queryValue = arguments["query"];
  std::optional<std::string> query = queryValue ? queryValue->stringValue() : std::nullopt;
  // The one-line copy is for the check for emptiness and for display; the search below gets the
  // query as it was sent. A missing query becomes an empty copy and throws, so *query may be read
  // from here on.
  std::string cleanQuery = query ? oneLine(*query) : std::string();
  if (cleanQuery.empty()) {
    throw ToolError("Missing `query`. Pass the words to look for, e.g. query=\"\u5b9a\u4ef7 \u65b9\u6848\". To "
                    "browse by date instead, use meetings_list.");
  }
  // The full-text engine's parse of a query grows with the square of its words (10,000
  // words take seconds, while the server answers nothing else). Past the limit a query is
  // refused, not cut: every word must occur in one line, so a cut query would answer
  // "nothing mentions that" about words the caller did not choose.
  if (const std::size_t words = VornSearch::terms(*query).size(); words > kLongestQueryWords) {
    throw ToolError("Query too long (" + std::to_string(words) + " words). Pass at most " +
                    std::to_string(kLongestQueryWords) +
                    " words — two or three distinctive words work better than a sentence.");
  }
  ToolContext::DateRange range = ctx.dateRange(arguments);
  // Limits the meetings, not the snippets; the default and the maximum repeat those in
  // inputSchema.
  std::int64_t limit = ToolContext::limit(arguments, 20, 50);
  std::set<std::string> parts{"title", "transcript", "summary"};
  // A readable list replaces the default set entirely; otherwise all three parts are searched.
  if (const JSONValue* in = arguments["in"]) {
    if (auto names = in->stringArrayValue()) parts = std::set<std::string>(names->begin(), names->end());
  }
  std::set<SearchHit::Kind> kinds;
  for (SearchHit::Kind kind : {SearchHit::Kind::transcript, SearchHit::Kind::summary, SearchHit::Kind::title}) {
    if (parts.count(kindName(kind))) kinds.insert(kind);
  }
  // Adds up the hits of the wanted kinds only. hitCounts is indexed by the numeric value of the
  // kind, so the order of the enumerators matters here. Used both to drop meetings without a
  // wanted hit and to work out how many snippets are left unshown.
  auto selectedHits = [&](const MCPSearchMeeting& found) {
    std::int64_t count = 0;
    for (SearchHit::Kind kind : kinds) count += found.hitCounts[static_cast<std::size_t>(kind)];
    return count;
  };

  // Every meeting that passes the range and has a hit of a wanted part counts; the first
  // `limit` of them are shown.
  std::int64_t matched = 0;
  // Positions in the list given to the callback, not meeting IDs. The callback fills this variable
  // and also returns it, and the code below reads it again to match the results with their
  // meetings.
  std::vector<std::size_t> chosen;
  // The 5 is the number of hits shown per meeting; the "more matches" line below counts from the
  // same number, so change both together.
  MCPSearchResults results = mcpSearch(ctx.db, *query, kinds, 5, [&](const std::vector<MCPSearchMeeting>& meetings) {
    for (std::size_t i = 0; i < meetings.size(); ++i) {
      // The range applies to the start of the conversation or to the time the meeting was added,
      // as the caller chose. Both bounds are inclusive: a meeting exactly at `since` or `until`
      // stays in.
      Date date = range.field == MCPDateField::happened ? meetings[i].startedAt : meetings[i].createdAt;
      if ((range.since && date < *range.since) || (range.until && date > *range.until)) continue;
      if (selectedHits(meetings[i]) == 0) continue;
      ++matched;
      // The loop runs on after the limit is reached so that matched becomes the full count. With
      // 30 matches and a limit of 20, chosen holds 20 and the closing note can say "Showing 20 of
      // 30".
      if (static_cast<std::int64_t>(chosen.size()) < limit) chosen.push_back(i);
    }
    return chosen;
  });
  // This list is tested before the choice made by the callback counts: if it is empty, the words
  // were not found at all, and advice to widen the range would be of no use.
  if (results.meetings.empty()) {
    return ctx.header(noMatchTitle(cleanQuery), {}) +
           "\n\nNothing in the library mentions that. Try fewer or more common words \u2014 search matches literal "
           "text, not meaning. To browse by date instead, use meetings_list.";
  }

  std::vector<std::string> filters = ctx.rangeNote(range.since, range.until, range.field);
  // All three parts are the default, so a note is added only for a narrower choice. The set is
  // sorted, so the parts appear in alphabetical order whatever order the caller used.
  if (parts.size() < 3) {
    filters.push_back("in " + ToolText::joined(std::vector<std::string>(parts.begin(), parts.end()), "/"));
  }
  std::vector<std::string> sections;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    // Two ways of indexing meet here: results.meetings is the full list and needs the stored
    // position, while shownMeetings and shownHits follow the order of chosen and take k directly.
    // If chosen is 0, 3, then k = 1 reads meetings[3] and shownMeetings[1].
    const MCPSearchMeeting& found = results.meetings[chosen[k]];
    const Meeting& meeting = results.shownMeetings[k];
    std::string section = "## `" + ShortID::of(meeting.id) + "` " + oneLine(meeting.displayTitle()) + " \u2014 " +
                          Format::dateTime(meeting.createdAt, ctx.calendar);
    for (const SearchHit& hit : results.shownHits[k]) {
      section += '\n';
      section += snippet(hit);
    }
    std::int64_t selected = selectedHits(found);
    // With 12 selected hits the line says that 7 more exist; with 5 or fewer nothing is added.
    if (selected > 5) section += "\n- \u2026and " + std::to_string(selected - 5) + " more matches in this meeting";
    sections.push_back(std::move(section));
  }

  // There were matches, but range and kinds left none of them. The header therefore lists the
  // filters, which the earlier answer omits.
  if (sections.empty()) {
    return ctx.header(noMatchTitle(cleanQuery), filters) +
           "\n\nThe words appear in the library but not within this range or section. Widen `since`/`until`, or "
           "drop `in`.";
  }
  std::string text = ctx.header("\"" + cleanQuery + "\" \u2014 " + ToolText::counted(matched, "meeting"), filters) +
                     "\n\n" + ToolText::joined(sections, "\n\n");
  // The header gives the full count, so this note is needed whenever the limit kept some of those
  // meetings out.
  if (static_cast<std::int64_t>(sections.size()) < matched) {
    text += "\n\nShowing " + std::to_string(sections.size()) + " of " + std::to_string(matched) +
            ". Raise `limit` or narrow the query.";
  }
  return text;
}

MCPTool make(ContextProvider context) {
  return MCPTool{"meetings_search", "Search meetings", kDescription, inputSchema(), contextRun(std::move(context), &run)};
}

}  // namespace vorn::MeetingsSearchTool
