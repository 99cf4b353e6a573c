/*
 * Returns one page of a meeting's transcript as text. run() resolves the meeting, loads its
 * transcript, narrows the utterances by time window and speaker, and prints lines until the limit,
 * the character budget or the end is reached. Page positions count within the narrowed list, so
 * the filters must be applied before the cursor is used. Speakers are looked up first by their
 * names in this transcript and then among the people known by voice. When more remains, the answer
 * ends with a cursor that leads to the next page.
 */
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "Infra/ShortID.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/MeetingQueries.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"
#include "Tools/Graphemes.hpp"
#include "Tools/ToolFactories.hpp"
#include "Tools/ToolText.hpp"

namespace vorn::TranscriptGetTool {

namespace {

const char* const kDescription =
    "Get the verbatim transcript of one meeting: every utterance with its speaker and timestamp. Long meetings are "
    "paginated \u2014 a one-hour meeting does not fit in a single response.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Quote what someone actually said, word for word\n"
    "- Read a specific stretch of a meeting, by passing `start` and `end`\n"
    "- Follow up on a timestamp returned by meetings_search, meeting_get, or action_items_list\n"
    "\n"
    "DO NOT USE FOR \"what was this meeting about\" -> use meeting_get, which is far cheaper\n"
    "DO NOT USE FOR finding a topic across meetings -> use meetings_search\n"
    "\n"
    "Prefer narrowing with `start`/`end` around a known timestamp over paging through a whole meeting. Text reflects "
    "the user's manual corrections where they made any.";

JSONValue text(const char* description) { return JSONValue::object({{"type", "string"}, {"description", description}}); }

// Only "meeting_id" is required. The bounds and default of "limit" are written again in run(),
// which does the clamping, so the two places must be changed together.
JSONValue inputSchema() {
  return Schema::object(
      {
          {"meeting_id", text("A short meeting ID from meetings_list or meetings_search. Any unique prefix of 6 or "
                              "more characters works.")},
          {"start", text("Start of the window, as a time offset within the meeting: \"MM:SS\" or \"HH:MM:SS\" \u2014 "
                         "the same form timestamps are reported in. Omit to start from the beginning.")},
          {"end", text("End of the window, same form as `start`.")},
          {"speaker", text("Only utterances by this speaker. Accepts the name as shown in the transcript "
                           "(\"\u6211\", \"\u53d1\u8a00\u4eba 1\"), or a person ID from people_list.")},
          {"limit", JSONValue::object({{"type", "integer"},
                                       {"description", "Maximum utterances per response."},
                                       {"minimum", 1},
                                       {"maximum", 500},
                                       {"default", 120}})},
          {"cursor", text("Opaque cursor from a previous response. Do not construct or modify it.")},
      },
      {"meeting_id"});
}

// The characters of transcript lines one response may carry; the first line of a page
// joins it whatever its length, so paging always advances.
constexpr std::size_t kBudget = 9000;

// Composed, then case-folded: a name typed precomposed finds one stored with combining
// marks, and the other way round.
icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // A normalising failure is not reported: the text is folded as it stands.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) value = nfc->normalize(value, status);
  return value.foldCase();
}

// For error messages, so that the assistant can choose a name that does occur in this meeting.
std::string speakerNames(const Transcript& transcript) {
  std::vector<std::string> names;
  for (const Speaker& speaker : transcript.speakers) names.push_back(speaker.name);
  return ToolText::joined(names, ", ");
}

// Treats absent, non-text and empty values alike. An empty "speaker" therefore means no filter,
// and an empty "meeting_id" is reported as missing. A value made of blanks is passed on to the
// reader of that argument.
std::optional<std::string> textArgument(const JSONValue& arguments, const char* key) {
  const JSONValue* value = arguments[key];
  auto text = value ? value->stringValue() : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Gives the IDs of the speakers the argument names, never an empty set: it throws instead. The
// result is a set because a part of a name can fit several speakers, and because several speakers
// of one transcript can carry the same voiceprint.
std::set<UUID> matchSpeakers(const std::string& argument, const Transcript& transcript, const ToolContext& ctx) {
  std::set<UUID> ids;
  icu::UnicodeString wanted = folded(argument);
  // Names in this transcript are tried first, since labels of anonymous speakers exist here and
  // not among the known people. The argument may be any part of a name, and every speaker that
  // fits is kept.
  for (const Speaker& speaker : transcript.speakers) {
    icu::UnicodeString name = folded(speaker.name);
    if (name == wanted || name.indexOf(wanted) >= 0) ids.insert(speaker.id);
  }
  if (!ids.empty()) return ids;
  // A pointer, because a reference could not be declared here and bound inside the try block. It
  // points into the context's voiceprints, which outlive this call.
  const Voiceprint* person = nullptr;
  // Both an unknown and an ambiguous person are reported as no match, with this meeting's
  // speakers, which helps more here than the library-wide message. Other exceptions, such as
  // database errors, pass through.
  try {
    person = &ctx.resolvePerson(argument);
  } catch (const ToolError&) {
    throw ToolError("No speaker matching \"" + argument + "\" in this meeting. Speakers here: " +
                    speakerNames(transcript) + ".");
  }
  // Reached for an ID, or for a known person whose name here differs from the one in the roster:
  // the link is the voiceprint, not the name.
  for (const Speaker& speaker : transcript.speakers) {
    if (speaker.voiceprintID == person->id) ids.insert(speaker.id);
  }
  if (ids.empty()) {
    throw ToolError(person->name + " did not speak in this meeting. Speakers here: " + speakerNames(transcript) + ".");
  }
  return ids;
}

// One line per utterance: start time in brackets, speaker, text. An utterance whose speaker is not
// in the transcript's list is still printed, with "?" as its name.
std::string format(const Utterance& utterance, const Transcript& transcript) {
  const Speaker* speaker = transcript.speaker(utterance.speakerID);
  std::string line = "[";
  line += Format::timestamp(utterance.startMs);
  line += "] " + (speaker ? speaker->name : std::string("?")) + ": " + oneLine(utterance.displayText());
  return line;
}

// Two lines that identify the meeting and its speakers, with the user marked "(you)". run() puts
// them above a page and also above the answer for no matches, so the names to choose from are at
// hand in both cases.
std::string heading(const Meeting& meeting, const Transcript& transcript, const ToolContext& ctx) {
  std::vector<std::string> speakers;
  for (const Speaker& speaker : transcript.speakers) speakers.push_back(speaker.name + (speaker.isMe ? " (you)" : ""));
  std::string text = "`";
  text += ShortID::of(meeting.id);
  text += "` " + oneLine(meeting.displayTitle()) + " \u2014 " + Format::dateTime(meeting.createdAt, ctx.calendar) +
          " \u00b7 " + Format::duration(meeting.durationMs) + " \u00b7 " + Format::timezoneNote(ctx.calendar) +
          "\nSpeakers: " + ToolText::joined(speakers, ", ");
  return text;
}

std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  auto meetingArgument = textArgument(arguments, "meeting_id");
  if (!meetingArgument) throw ToolError("Missing `meeting_id`. Call meetings_list or meetings_search to find one.");
  UUID id = ctx.resolveMeeting(*meetingArgument);
  std::vector<MCPMeetingRow> rows = mcpMeetings(ctx.db, std::vector<UUID>{id});
  // The ID was resolved by an earlier query, so the row is checked again before front() is used,
  // which would be undefined on an empty vector.
  if (rows.empty()) throw ToolError("Meeting `" + ShortID::of(id) + "` disappeared while reading. Try again.");
  const Meeting& meeting = rows.front().meeting;
  std::optional<Transcript> transcript = ctx.db.loadTranscript(id);
  if (!transcript) {
    // The state note is optional and is added in brackets only when there is one for the meeting's
    // state.
    auto note = Format::stateNote(meeting.state);
    throw ToolError("Meeting `" + ShortID::of(id) + "` has no transcript yet" + (note ? " (" + *note + ")" : "") +
                    ".\nCall meetings_list to see which meetings are ready.");
  }

  // Holds pointers into the transcript's own list, so the transcript must stay alive and unchanged
  // until the text is built. Erasing from this vector removes pointers and leaves the utterances
  // alone.
  std::vector<const Utterance*> kept;
  for (const Utterance& utterance : transcript->utterances) {
    if (utterance.isContent()) kept.push_back(&utterance);
  }
  std::vector<std::string> filters;
  if (auto start = textArgument(arguments, "start")) {
    std::int64_t ms = Format::parseTimestamp(*start, "start");
    // Keeps whatever overlaps the window, not just what begins in it: with a start of 60000 ms, an
    // utterance from 55000 to 62000 stays. One that ends exactly at the start stays too.
    std::erase_if(kept, [&](const Utterance* u) { return u->endMs < ms; });
    filters.push_back("from " + Format::timestamp(ms));
  }
  if (auto end = textArgument(arguments, "end")) {
    std::int64_t ms = Format::parseTimestamp(*end, "end");
    // The same rule at the other side: an utterance that begins at or before the end is kept even
    // if it runs past it.
    std::erase_if(kept, [&](const Utterance* u) { return u->startMs > ms; });
    filters.push_back("to " + Format::timestamp(ms));
  }
  if (auto speaker = textArgument(arguments, "speaker")) {
    std::set<UUID> ids = matchSpeakers(*speaker, *transcript, ctx);
    std::erase_if(kept, [&](const Utterance* u) { return !ids.count(u->speakerID); });
    filters.push_back("speaker " + *speaker);
  }
  std::string head = heading(meeting, *transcript, ctx);
  if (kept.empty()) {
    return head + "\n\nNo utterances match " + (filters.empty() ? std::string("this meeting") : ToolText::joined(filters, ", ")) +
           ". Widen the window or drop `speaker`.";
  }

  // At least 1, as the empty case has returned above; the line below depends on this for n - 1 to
  // be a valid index.
  std::int64_t n = static_cast<std::int64_t>(kept.size());
  // A cursor at or beyond the end, for instance one used with narrower filters than before, shows
  // the last utterance instead of reading outside the list.
  std::int64_t start = std::min(ToolContext::offset(arguments), n - 1);
  std::int64_t limit = ToolContext::limit(arguments, 120, 500);
  std::vector<std::string> lines;
  std::size_t characters = 0;
  bool budgetReached = false;
  for (std::int64_t i = start; i < n && static_cast<std::int64_t>(lines.size()) < limit; ++i) {
    std::string line = format(*kept[static_cast<std::size_t>(i)], *transcript);
    // Counted in characters as a reader sees them, not in bytes, so text in scripts that need
    // several bytes per character gets the same room.
    std::size_t size = Graphemes::count(line);
    // With 8950 characters used, a line of 80 would make 9030 and ends the page. The flag
    // separates this case from reaching the limit, so that the closing note can give the reason.
    if (characters + size > kBudget && !lines.empty()) {
      budgetReached = true;
      break;
    }
    characters += size;
    lines.push_back(std::move(line));
  }
  // At least 1, because the limit is positive and the first line is accepted at any length. That
  // makes start + size - 1 a valid index for the last utterance below.
  std::int64_t size = static_cast<std::int64_t>(lines.size());
  const Utterance& first = *kept[static_cast<std::size_t>(start)];
  const Utterance& last = *kept[static_cast<std::size_t>(start + size - 1)];
  // Positions are printed from 1 although start counts from 0: start 120 with 80 lines out of 300
  // reads "utterances 121–200 of 300".
  std::string range = Format::timestamp(first.startMs) + "\u2013" + Format::timestamp(last.endMs) + " of " +
                      Format::timestamp(meeting.durationMs) + " \u00b7 utterances " + std::to_string(start + 1) +
                      "\u2013" + std::to_string(start + size) + " of " + std::to_string(n);
  // Added after the no-match answer has used the list, so the range joins the filters in the line
  // under the heading and does not appear as a filter there.
  filters.push_back(range);
  std::string text = head + "\n" + ToolText::joined(filters, " \u00b7 ") + "\n\n" + ToolText::joined(lines, "\n");
  // The cursor holds just a position in the filtered list, so the next call has to repeat the same
  // "start", "end" and "speaker" to continue at the right utterance.
  if (start + size < n) {
    const Utterance& next = *kept[static_cast<std::size_t>(start + size)];
    text += "\n\n" + std::string(budgetReached ? "Response budget reached. " : "") + std::to_string(size) + " of " +
            std::to_string(n) + " shown. Continue from " + Format::timestamp(next.startMs) + " \u2014 cursor \"" +
            ToolContext::cursor(start + size) + "\". For a specific moment, pass `start`/`end` instead of paging.";
  }
  return text;
}

MCPTool make(ContextProvider context) {
  return MCPTool{"transcript_get", "Get transcript", kDescription, inputSchema(), contextRun(std::move(context), &run)};
}

}  // namespace vorn::TranscriptGetTool
