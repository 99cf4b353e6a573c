/*
 * Renders one meeting as a Markdown string for the meeting_export tool. A call enters through run,
 * which turns the ID text into a UUID, reads the meeting row, then loads the summary, the action
 * items and, when needed, the transcript from the context's database, and hands them all to
 * ExportRenderer. When there is nothing to export, run throws a ToolError before the renderer is
 * reached. The make function binds run to the tool's name, description and schema.
 */
#include "Engines/Export/ExportRenderer.hpp"
#include "Infra/ShortID.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/MeetingQueries.hpp"
#include "Render/Format.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::MeetingExportTool {

namespace {

const char* const kDescription =
    "Render one meeting as a complete Markdown document \u2014 the same output the Vorn app's Export action "
    "produces. Includes the summary and action items, and optionally the full transcript.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Produce a document for the user to paste into a wiki, ticket, or chat\n"
    "- Hand over a shareable record of a meeting\n"
    "\n"
    "DO NOT USE FOR reading a meeting yourself -> meeting_get is cheaper and structured\n"
    "\n"
    "Including the transcript can produce a very large document, so it is off by default.";

JSONValue inputSchema() {
  return Schema::object(
      {
          {"meeting_id", JSONValue::object({{"type", "string"},
                                            {"description", "A short meeting ID from meetings_list or meetings_search."}})},
          {"include_transcript",
           Schema::boolean("Append the full verbatim transcript. Can make the document very large.", false)},
          {"include_timestamps",
           Schema::boolean("Prefix transcript lines with their time offset. Only affects the transcript section.", true)},
      },
      {"meeting_id"});
}

// An absent key and a value that boolValue() cannot read both fall back to the default, so neither
// is reported as an error.
bool flag(const JSONValue& arguments, const char* key, bool defaultValue) {
  const JSONValue* value = arguments[key];
  return value ? value->boolValue().value_or(defaultValue) : defaultValue;
}

}  // namespace

std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  const JSONValue* idValue = arguments["meeting_id"];
  auto idText = idValue ? idValue->stringValue() : std::nullopt;
  if (!idText || idText->empty()) throw ToolError("Missing `meeting_id`. Call meetings_list to find one.");
  UUID id = ctx.resolveMeeting(*idText);
  // The query takes a list, so the single ID is wrapped in one; front() below is valid only after
  // the check for an empty result.
  std::vector<MCPMeetingRow> rows = mcpMeetings(ctx.db, std::vector<UUID>{id});
  std::string shortID = ShortID::of(id);
  if (rows.empty()) throw ToolError("Meeting `" + shortID + "` not found.");
  const Meeting& meeting = rows.front().meeting;
  // The two defaults, false for the transcript and true for the timestamps, repeat those in
  // inputSchema; change them together.
  ExportOptions options{ExportFormat::markdown, true, flag(arguments, "include_transcript", false),
                        flag(arguments, "include_timestamps", true), true};

  std::optional<SummaryDoc> doc = ctx.db.loadDoc(id);
  std::vector<ActionItem> items = ctx.db.loadActionItems(id);
  std::optional<Transcript> transcript;
  // With no summary the transcript is loaded even if the caller did not ask for it, because the
  // two checks below need to know whether one exists to choose the right error.
  if (options.includeTranscript || !doc) transcript = ctx.db.loadTranscript(id);
  if (!doc && !transcript) {
    auto note = Format::stateNote(meeting.state);
    throw ToolError("Meeting `" + shortID + "` has neither a summary nor a transcript yet" +
                    (note ? " (" + *note + ")" : "") + ", so there is nothing to export.");
  }
  // Without a summary and without the transcript the document would hold only the title
  // and the meta line: refuse, and name the call that exports the part that exists.
  if (!doc && !options.includeTranscript) {
    throw ToolError("Meeting `" + shortID +
                    "` has no summary yet, so without its transcript there is nothing to export. Call "
                    "meeting_export again with include_transcript=true to export the transcript.");
  }
  // A transcript loaded only for the checks above is not passed on. If there is no summary, the
  // transcript pointer is set here, since the other cases have thrown. Both pointers refer to
  // locals of this function.
  return ExportRenderer::markdown(meeting, options.includeTranscript && transcript ? &*transcript : nullptr,
                                  doc ? &*doc : nullptr, items, options);
}

MCPTool make(ContextProvider context) {
  return MCPTool{"meeting_export", "Export meeting as Markdown", kDescription, inputSchema(),
                 contextRun(std::move(context), &run)};
}

}  // namespace vorn::MeetingExportTool
