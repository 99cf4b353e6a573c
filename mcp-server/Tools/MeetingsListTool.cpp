/*
 * Lists meetings a page at a time for the meetings_list tool. The run function turns the arguments
 * into a filter for the query and, alongside it, a list of readable notes for the header, so the
 * answer states which limits were applied. It then fetches one page together with the total number
 * of matches, formats each row through entry, and appends a note on further pages where there is
 * one. An empty page gets its own answer with advice on what to try next.
 */
#include "Infra/ShortID.hpp"
#include "Models/MeetingSource.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/MeetingQueries.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"
#include "Tools/ToolFactories.hpp"
#include "Tools/ToolText.hpp"

namespace vorn::MeetingsListTool {

namespace {

const char* const kDescription =
    "List meetings from the user's local Vorn library, newest first. Each entry gives a short meeting ID, title, "
    "when it happened, duration, source, speaker count, and whether a summary and action items exist.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"what meetings did I have today / yesterday / this week / recently\"\n"
    "- Browse the library by time, or by who was in the room, when the user does not remember a title\n"
    "- Obtain meeting IDs to pass to meeting_get, transcript_get, or meeting_export\n"
    "\n"
    "DO NOT USE FOR finding a meeting by topic or keyword -> use meetings_search\n"
    "DO NOT USE FOR listing todos across meetings -> use action_items_list\n"
    "\n"
    "Call with no arguments to get the most recent meetings \u2014 that is the right move for \"what have I been in "
    "lately\" and needs no date reasoning at all.\n"
    "\n"
    "Excludes summaries and transcripts: each entry carries only the one-line headline. All times are in the Mac's "
    "local timezone, stated in the response header.";

// The raw values of the meeting sources, in declaration order.
std::vector<std::string> sourceNames() {
  std::vector<std::string> names;
  // The names come from the enum itself, so the schema's allowed values and the error text of
  // sourceFilter stay in step with it when a source is added.
  for (MeetingSource source : allCases<MeetingSource>()) names.emplace_back(rawValue(source));
  return names;
}

// No list of required arguments is passed, because every argument is optional: a call without any
// returns the first page under the default limit.
JSONValue inputSchema() {
  return Schema::object({
      {"since", JSONValue::object({{"type", "string"},
                                   {"description",
                                    "Only meetings at or after this point. Accepts a relative amount \u2014 \"7d\", "
                                    "\"1w\", \"3m\", or ISO-8601 duration \"-P7D\" \u2014 or an absolute date "
                                    "\"2026-07-01\" / \"2026-07-01T09:00:00\". Prefer the relative form: you do not "
                                    "need to know today's date. Omit for no lower bound."}})},
      {"until", JSONValue::object({{"type", "string"},
                                   {"description", "Only meetings at or before this point. Same forms as `since`."}})},
      {"date_field",
       Schema::string("Which timestamp `since`/`until` apply to. \"added\" = when the recording entered the library; "
                      "this matches the order shown in the Vorn app, and an audio file recorded last month but "
                      "imported today counts as today. \"happened\" = when the conversation actually took place. Use "
                      "\"happened\" only when the user explicitly asks about when a conversation occurred rather "
                      "than when it was captured.",
                      std::vector<std::string>{"added", "happened"}, std::string("added"))},
      {"person", JSONValue::object({{"type", "string"},
                                    {"description",
                                     "Only meetings this person spoke in. Accepts a person ID or name from "
                                     "people_list. Works only for people the user has identified by voice \u2014 call "
                                     "people_list first to see who is known."}})},
      {"source", Schema::stringArray("Filter by capture source. \"feishu\", \"tencent\", \"zoom\", \"teams\", \"meet\" "
                                     "(Google Meet), \"slack\" (huddles) and \"dingtalk\" are auto-detected calls; "
                                     "\"manual\" is a user-started recording; \"imported\" is an audio file the user "
                                     "dropped in.",
                                     sourceNames())},
      {"limit", JSONValue::object({{"type", "integer"},
                                   {"description", "Maximum meetings to return."},
                                   {"minimum", 1},
                                   {"maximum", 100},
                                   {"default", 20}})},
      {"cursor", JSONValue::object({{"type", "string"},
                                    {"description",
                                     "Opaque cursor from a previous response's \"Next cursor\" line. Do not construct "
                                     "or modify it."}})},
  });
}

// The source filter: every string must name a source exactly; absent or of another type
// means no filter.
std::optional<std::vector<MeetingSource>> sourceFilter(const JSONValue& arguments) {
  const JSONValue* value = arguments["source"];
  auto names = value ? value->stringArrayValue() : std::nullopt;
  if (!names) return std::nullopt;
  std::vector<MeetingSource> sources;
  for (const auto& name : *names) {
    if (auto source = fromRawValue<MeetingSource>(name)) sources.push_back(*source);
  }
  // Unknown names are skipped in the loop, so a shorter result means at least one was not
  // recognised. For example, "manual" and "radio" give one source for two names, and the call is
  // refused instead of silently filtering by "manual" alone.
  if (sources.size() < names->size()) {
    throw ToolError("Unknown source value. Valid: " + ToolText::joined(sourceNames(), ", ") + ".");
  }
  return sources;
}

}  // namespace

// Formats a meeting as two lines: the short ID and title, then the details joined by middle dots.
// The second line is indented by two spaces so that Markdown keeps it inside the same list item.
std::string entry(const MCPMeetingRow& row, const ToolContext& ctx) {
  const Meeting& meeting = row.meeting;
  std::vector<std::string> parts{Format::dateTime(meeting.createdAt, ctx.calendar), Format::duration(meeting.durationMs)};
  // For a late import the recording time takes the place of the source label. The first detail
  // stays createdAt in both cases, so the leading times of the entries remain comparable.
  if (ToolText::importedLongAfter(meeting)) {
    parts.push_back("imported (recorded " + Format::dateTime(meeting.startedAt, ctx.calendar) + ")");
  } else {
    parts.emplace_back(Format::source(meeting.source));
  }
  if (row.speakerCount >= 1) parts.push_back(ToolText::counted(row.speakerCount, "speaker"));
  // A state note replaces the remark on the summary, so a meeting with a note does not also say
  // "no summary yet".
  if (auto note = Format::stateNote(meeting.state)) {
    parts.push_back(*note);
  } else {
    parts.emplace_back(row.hasSummary ? "summary" : "no summary yet");
  }
  if (row.openActionItemCount >= 1) parts.push_back(ToolText::counted(row.openActionItemCount, "open todo"));
  return "- `" + ShortID::of(meeting.id) + "` " + oneLine(meeting.displayTitle()) + "\n  " +
         ToolText::joined(parts, " \u00b7 ");
}

std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  ToolContext::DateRange range = ctx.dateRange(arguments);
  // The default of 20 and the maximum of 100 repeat the numbers in inputSchema; keep the two
  // places equal.
  std::int64_t limit = ToolContext::limit(arguments, 20, 100);
  std::int64_t offset = ToolContext::offset(arguments);
  // The fields are filled by position. The last one, the person, starts out unset and is assigned
  // below once the name has been resolved. An unknown source throws here, before any query for
  // meetings runs.
  MCPMeetingFilter filter{range.since, range.until, range.field, sourceFilter(arguments), std::nullopt};
  std::vector<std::string> filters = ctx.rangeNote(range.since, range.until, range.field);
  if (const JSONValue* person = arguments["person"]) {
    // An empty or non-string value counts as no person filter, so resolvePerson is not called for
    // it.
    if (auto name = person->stringValue(); name && !name->empty()) {
      const Voiceprint& voiceprint = ctx.resolvePerson(*name);
      filter.personID = voiceprint.id;
      // The note carries the name of the resolved voiceprint, not the text the caller sent, so an
      // answer to a lookup by ID still shows whom it is about.
      filters.push_back("with " + voiceprint.name);
    }
  }
  if (filter.sources && !filter.sources->empty()) {
    std::vector<std::string> labels;
    for (MeetingSource source : *filter.sources) labels.emplace_back(Format::source(source));
    filters.push_back("source " + ToolText::joined(labels, "/"));
  }
  // The page holds at most the requested rows, while its total covers the matches on all pages;
  // the header and the note on further pages use the total.
  MCPMeetingPage page = mcpMeetings(ctx.db, filter, limit, offset);

  if (page.rows.empty()) {
    // An empty page does not have to mean an empty library. Either a filter is in force, or the
    // total is above zero because the offset lies past the last match, for example offset 40 with
    // 30 meetings. The library is called empty only if neither holds.
    bool widen = !filters.empty() || page.total > 0;
    return ctx.header("No meetings", filters) + "\n\n" +
           (widen ? "Try widening the range, or call meetings_list with no arguments to see the most recent meetings."
                  : "The Vorn library is empty \u2014 the user has not recorded or imported anything yet.");
  }
  // The header ends with one line break and each entry is preceded by another, which leaves a
  // blank line before the list and none between entries.
  std::string text = ctx.header(ToolText::counted(page.total, "meeting"), filters) + "\n";
  for (const auto& row : page.rows) {
    text += '\n';
    text += entry(row, ctx);
  }
  // The note needs the rows shown, the offset and the total together: 20 rows at offset 20 out of
  // 50 leave 10 to fetch. When it returns nothing, the text ends with the last entry.
  if (auto more = ToolContext::moreNote(static_cast<std::int64_t>(page.rows.size()), offset, page.total)) {
    text += "\n\n" + *more;
  }
  return text;
}

MCPTool make(ContextProvider context) {
  return MCPTool{"meetings_list", "List meetings", kDescription, inputSchema(), contextRun(std::move(context), &run)};
}

}  // namespace vorn::MeetingsListTool
