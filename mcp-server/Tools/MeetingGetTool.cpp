/*
 * Answers meeting_get with one Markdown section per meeting, holding its details, speakers and
 * summary. The run function checks the arguments, resolves each ID on its own, fetches the rows of
 * those that resolved and passes each row to render, which reads speakers, summary, action items
 * and, on request, the board from the context's database. IDs that do not resolve are gathered and
 * listed after the sections, so one bad ID does not cost the caller the others. The call fails as
 * a whole when the ID list is missing, empty or too long, or when no ID resolves.
 */
#include <algorithm>

#include "Engines/Export/ExportRenderer.hpp"
#include "Infra/ShortID.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/MeetingQueries.hpp"
#include "Queries/PeopleQueries.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"
#include "Tools/ToolFactories.hpp"
#include "Tools/ToolText.hpp"

namespace vorn::MeetingGetTool {

namespace {

const char* const kDescription =
    "Get the AI-generated summaries of one or more meetings: headline, overview, key takeaways, topics with their "
    "points, decisions made, open questions, and action items. This is the fastest way to understand what a meeting "
    "was about without reading the transcript.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"what was that meeting about\", \"what did we decide\", \"what came out of it\"\n"
    "- Retrieve decisions and unresolved questions \u2014 they exist only here, not in action_items_list\n"
    "- Summarise several meetings at once: pass all their IDs in one call, which is much cheaper than calling this "
    "tool repeatedly\n"
    "- Read a summary before deciding whether the full transcript is worth fetching\n"
    "\n"
    "DO NOT USE FOR the verbatim record of who said what -> use transcript_get\n"
    "DO NOT USE FOR todos spanning multiple meetings -> use action_items_list\n"
    "\n"
    "Excludes the transcript. Every point carries the timestamp it was derived from, so you can cite when something "
    "was said and pass that timestamp to transcript_get.\n"
    "A summary may be missing (not generated yet) or stale (the transcript was re-run since it was written) \u2014 "
    "both are reported per meeting rather than failing the whole call.";

JSONValue inputSchema() {
  return Schema::object(
      {
          {"meeting_ids", Schema::stringArray("Short meeting IDs from meetings_list or meetings_search. Any unique "
                                              "prefix of 6 or more characters works. Pass several to read them in "
                                              "one call.",
                                              std::nullopt, 1, 10)},
          {"include_board", Schema::boolean("Also return the visual-summary board. Its text duplicates the summary "
                                            "\u2014 request it only if the user specifically asks about the card "
                                            "layout.",
                                            false)},
      },
      {"meeting_ids"});
}

}  // namespace

// Builds the name followed by details in brackets: "you" for the user's own voice, then the line
// count, then the short ID of the known person. The line count is added unconditionally, so the
// brackets are never empty.
std::string speakerLabel(const MCPSpeakerRow& row, const ToolContext& ctx) {
  std::vector<std::string> parts;
  if (row.speaker.isMe) parts.emplace_back("you");
  parts.push_back(ToolText::counted(row.utteranceCount, "line"));
  if (row.speaker.voiceprintID) {
    // A voiceprint ID that matches no entry in ctx.voiceprints leaves out the person part; the
    // speaker is still listed by name.
    auto known = std::find_if(ctx.voiceprints.begin(), ctx.voiceprints.end(),
                              [&](const Voiceprint& v) { return v.id == *row.speaker.voiceprintID; });
    if (known != ctx.voiceprints.end()) parts.push_back("person `" + ShortID::of(known->id) + "`");
  }
  return oneLine(row.speaker.name) + " (" + ToolText::joined(parts, ", ") + ")";
}

// Collects the section as separate lines and joins them at the end, so an empty string in the list
// becomes a blank line. A meeting without a summary returns early, which means the stale note and
// the board appear only together with a summary.
std::string render(const MCPMeetingRow& row, const ToolContext& ctx, bool includeBoard) {
  const Meeting& meeting = row.meeting;
  std::vector<std::string> lines{"# `" + ShortID::of(meeting.id) + "` " + oneLine(meeting.displayTitle()), "",
                                 Format::dateTime(meeting.createdAt, ctx.calendar) + " \u00b7 " +
                                     Format::duration(meeting.durationMs) + " \u00b7 " +
                                     std::string(Format::source(meeting.source))};
  // The line above gives createdAt as the meeting's time. When the import came long after the
  // recording, both times are spelled out so that the reader does not take one for the other.
  if (ToolText::importedLongAfter(meeting)) {
    lines.push_back("Recorded " + Format::dateTime(meeting.startedAt, ctx.calendar) + ", imported " +
                    Format::dateTime(meeting.createdAt, ctx.calendar) + ".");
  }
  if (auto note = Format::stateNote(meeting.state)) lines.push_back("Status: " + *note + ".");
  std::vector<MCPSpeakerRow> speakers = mcpSpeakers(ctx.db, meeting.id);
  if (!speakers.empty()) {
    std::vector<std::string> labels;
    for (const auto& speaker : speakers) labels.push_back(speakerLabel(speaker, ctx));
    lines.emplace_back();
    lines.push_back("Speakers: " + ToolText::joined(labels, ", "));
  }

  std::optional<SummaryDoc> doc = ctx.db.loadDoc(meeting.id);
  std::vector<ActionItem> items = ctx.db.loadActionItems(meeting.id);
  // A missing summary is answered in text rather than thrown, because an exception here would lose
  // the sections of the other meetings in the same call. The speaker count serves as the sign that
  // a transcript exists and decides which next step is suggested.
  if (!doc) {
    lines.emplace_back();
    lines.push_back(std::string("No summary has been generated for this meeting yet. ") +
                    (row.speakerCount > 0 ? "The transcript is available \u2014 call transcript_get."
                                          : "There is no transcript either; the recording may still be processing."));
    return ToolText::joined(lines, "\n");
  }
  // The warning goes in before the summary body, so it is read first; the leading "> " makes it a
  // Markdown quote.
  if (ctx.db.isSummaryStale(meeting.id)) {
    lines.emplace_back();
    lines.emplace_back(
        "> Summary is stale: the transcript was re-run after this summary was written, so it may not reflect the "
        "latest text.");
  }
  lines.emplace_back();
  // The body comes from the same renderer class as the export. The "##" passed as heading prefix
  // sets its headings below the "# " title line of this section.
  lines.push_back(ExportRenderer::summaryBody(*doc, items, "##"));
  if (includeBoard) {
    std::optional<SummaryBoard> board = ctx.db.loadBoard(meeting.id);
    lines.emplace_back();
    // The caller asked for the board, so its absence is stated instead of being passed over in
    // silence.
    if (!board) {
      lines.emplace_back("No visual board for this meeting.");
    } else {
      lines.emplace_back("## Visual summary board");
      lines.emplace_back();
      std::vector<std::string> texts;
      for (const auto& text : board->allTexts()) texts.push_back("- " + oneLine(text));
      lines.push_back(ToolText::joined(texts, "\n"));
    }
  }
  return ToolText::joined(lines, "\n");
}

std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  const JSONValue* idsValue = arguments["meeting_ids"];
  auto ids = idsValue ? idsValue->stringArrayValue() : std::nullopt;
  // An absent argument, one that cannot be read as a list of strings, and an empty list all end in
  // the same error.
  if (!ids || ids->empty()) {
    throw ToolError("Missing `meeting_ids`. Pass one or more meeting IDs, e.g. meeting_ids=[\"3A074B9A\"]. Call "
                    "meetings_list to find them.");
  }
  // The bound repeats the maximum of 10 in inputSchema and is tested before any lookup. Ten IDs
  // pass; eleven are refused outright rather than cut to the first ten.
  if (ids->size() > 10) {
    throw ToolError("Too many meetings at once (" + std::to_string(ids->size()) +
                    "). Pass at most 10 IDs per call \u2014 summaries are large. Read them in batches.");
  }
  const JSONValue* boardValue = arguments["include_board"];
  bool includeBoard = boardValue && boardValue->boolValue().value_or(false);

  std::vector<UUID> resolved;
  std::vector<std::string> notFound;
  for (const auto& id : *ids) {
    // Only ToolError is caught, so a database failure of another type still ends the call. With
    // three IDs of which one is unknown, resolved holds two, the message of the third is kept, and
    // the loop goes on.
    try {
      resolved.push_back(ctx.resolveMeeting(id));
    } catch (const ToolError& error) {
      notFound.push_back(oneLine(error.what()));
    }
  }
  // The ID list is not empty at this point, so if nothing resolved there is at least one message
  // to report.
  if (resolved.empty()) throw ToolError(ToolText::joined(notFound, "\n"));

  // The header counts the sections shown, so the answer cannot contradict itself. The
  // call's one snapshot keeps every resolved meeting's row; none goes missing here.
  std::vector<MCPMeetingRow> rows = mcpMeetings(ctx.db, resolved);
  std::vector<std::string> blocks{ctx.header(ToolText::counted(static_cast<std::int64_t>(rows.size()), "meeting"), {})};
  for (const MCPMeetingRow& row : rows) blocks.push_back(render(row, ctx, includeBoard));
  if (!notFound.empty()) {
    std::vector<std::string> listed;
    for (const auto& message : notFound) listed.push_back("- " + message);
    // The rule sets the failed IDs apart from the last meeting's section. They are not part of the
    // count in the header.
    blocks.push_back("---\n\nNot found:\n" + ToolText::joined(listed, "\n"));
  }
  return ToolText::joined(blocks, "\n\n");
}

MCPTool make(ContextProvider context) {
  return MCPTool{"meeting_get", "Get meeting summaries", kDescription, inputSchema(),
                 contextRun(std::move(context), &run)};
}

}  // namespace vorn::MeetingGetTool
