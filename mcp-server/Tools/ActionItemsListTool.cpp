/*
 * Answers a request for action items with a plain-text list grouped by meeting. make publishes the
 * tool with its description, its inputSchema and run as the handler. run turns the arguments into
 * a filter, fetches one page of rows, sorts them into groups and lets entry write a line for each.
 * The groups hold pointers into the page, so it must stay alive and unchanged until the text is
 * built.
 */
#include <algorithm>

#include "Infra/ShortID.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/ActionItemQueries.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"
#include "Tools/ToolFactories.hpp"
#include "Tools/ToolText.hpp"

namespace vorn::ActionItemsListTool {

namespace {

// The adjacent literals join into one string. It makes promises that the code has to keep, such as
// quoting `due` as text and changing nothing, so edit it together with run and entry.
const char* const kDescription =
    "List action items (todos) extracted from meetings \u2014 across the whole library or scoped to one meeting. "
    "Each item carries the meeting it came from and the exact moment it was spoken.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"what do I need to do\", \"what are my open todos\", \"what did I commit to\"\n"
    "- Collect follow-ups after a specific meeting or over a time range\n"
    "- Find who owns what across several meetings\n"
    "\n"
    "DO NOT USE FOR decisions that were made -> decisions live in the summary, use meeting_get\n"
    "DO NOT USE FOR open questions left unresolved -> also meeting_get\n"
    "\n"
    "The `due` field is free-form text exactly as it was spoken (\"\u5468\u672b\", \"next sprint\", "
    "\"\u4e0b\u5468\u4e09\"). It is NOT a parsed date: you cannot filter or sort by it, and you should quote it "
    "as-is rather than converting it to a calendar date.\n"
    "Most items have no assignee \u2014 Vorn only fills it in when someone was explicitly named.\n"
    "This server is read-only: items cannot be marked done from here. Tell the user to tick them off in the Vorn "
    "app.";

// Builds a free-form string property: no enumeration and no default, so the accepted forms are
// told to the assistant in the description alone.
JSONValue text(const char* description) { return JSONValue::object({{"type", "string"}, {"description", description}}); }

// The limits of 1 to 200 and the default of 50 are repeated in run's call to ToolContext::limit,
// and the status names must match the raw values of MCPActionItemStatus. Change both sides
// together.
JSONValue inputSchema() {
  return Schema::object({
      {"status", Schema::string("\"open\" = not yet ticked off in the Vorn app; this is what \"what do I need to do\" "
                                "means and is the default. \"done\" = already completed. \"all\" = both.",
                                std::vector<std::string>{"open", "done", "all"}, std::string("open"))},
      {"meeting_id", text("Scope to one meeting. Omit to search the whole library. Any unique ID prefix of 6+ "
                          "characters.")},
      {"since", text("Only items from meetings at or after this point. Relative (\"7d\", \"1w\", \"-P7D\") or "
                     "absolute (\"2026-07-01\").")},
      {"until", text("Only items from meetings at or before this point. Same forms as `since`.")},
      {"date_field", Schema::string("Which meeting timestamp `since`/`until` apply to. \"added\" = when the recording "
                                    "entered the library (default, matches the Vorn app's ordering). \"happened\" = "
                                    "when the conversation took place.",
                                    std::vector<std::string>{"added", "happened"}, std::string("added"))},
      {"assignee", text("Filter by assignee name as recorded in the meeting. Case-insensitive substring match.")},
      {"limit", JSONValue::object({{"type", "integer"},
                                   {"description", "Maximum items to return."},
                                   {"minimum", 1},
                                   {"maximum", 200},
                                   {"default", 50}})},
  });
}

// One item line: its own short id and text, then what is known of it.
std::string entry(const MCPActionItemRow& row) {
  const ActionItem& item = row.item;
  // Stored text may hold line breaks, which would split the list item, so free text passes through
  // oneLine here and below.
  std::vector<std::string> parts{"- `" + ShortID::of(item.id) + "` " + oneLine(item.text)};
  if (item.due && !item.due->empty()) parts.push_back("due: " + oneLine(*item.due));
  if (item.assignee && !item.assignee->empty()) parts.push_back("assignee: " + oneLine(*item.assignee));
  // The moment is an offset from the start of the meeting, not a clock time: a startMs of 307000
  // prints as "said at 05:07". Items without evidence get no such part.
  if (item.evidence) parts.push_back("said at " + Format::timestamp(item.evidence->startMs));
  // Marks finished items, which matters when open and done ones are listed together.
  if (item.done) parts.emplace_back("done");
  return ToolText::joined(parts, " \u2014 ");
}

// Optional arguments narrow the filter one at a time, and those left out keep the filter's
// defaults. The same range values feed both the query and the heading's notes, so the answer
// states the range that was really applied.
std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  MCPActionItemFilter filter;
  if (const JSONValue* status = arguments["status"]) {
    // An unknown status name does not raise an error; the filter keeps the value it already had.
    if (auto name = status->stringValue()) filter.status = fromRawValue<MCPActionItemStatus>(*name).value_or(filter.status);
  }
  ToolContext::DateRange range = ctx.dateRange(arguments);
  filter.since = range.since;
  filter.until = range.until;
  filter.dateField = range.field;
  std::int64_t limit = ToolContext::limit(arguments, 50, 200);
  if (const JSONValue* assignee = arguments["assignee"]) filter.assignee = assignee->stringValue();
  std::vector<std::string> filters = ctx.rangeNote(range.since, range.until, range.field);
  if (const JSONValue* meeting = arguments["meeting_id"]) {
    // An empty id counts as omitted and leaves the search across the whole library. Otherwise
    // resolveMeeting turns the given text, which may be a prefix, into the id for the filter.
    if (auto id = meeting->stringValue(); id && !id->empty()) filter.meetingID = ctx.resolveMeeting(*id);
  }
  if (filter.assignee && !filter.assignee->empty()) filters.push_back("assignee ~ " + *filter.assignee);

  MCPActionItemPage page = mcpActionItems(ctx.db, filter, limit);
  // The status becomes part of the noun, as in "open action items"; for "all" it is left out.
  std::string noun = filter.status == MCPActionItemStatus::all
                         ? std::string("action items")
                         : std::string(rawValue(filter.status)) + " action items";
  // An empty page still gets the heading with its filters, so the assistant can see what was
  // searched. The hint depends on the status, since finished items may exist when no open ones do.
  if (page.rows.empty()) {
    return ctx.header("No " + noun, filters) + "\n\n" +
           (filter.status == MCPActionItemStatus::open
                ? "Nothing outstanding. Pass status=\"all\" to include items already ticked off."
                : "Try a wider range, or status=\"all\".");
  }

  // The rows are borrowed from `page`, not copied; the vector there must not grow or be moved from
  // while groups are in use.
  struct Group {
    UUID meetingID;
    std::string title;
    Date createdAt;
    std::vector<const MCPActionItemRow*> rows;
  };
  std::vector<Group> groups;
  for (const MCPActionItemRow& row : page.rows) {
    // Looking through all groups, not just the last, gathers a meeting's items even when its rows
    // are not adjacent. Rows from meetings A, B, A give A with two items, then B with one, so
    // groups keep the order of first appearance.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.meetingID == row.meetingID; });
    if (group == groups.end()) {
      groups.push_back(Group{row.meetingID, row.meetingTitle, row.meetingCreatedAt, {}});
      // push_back may reallocate and invalidate the iterator, so it is taken again from the end.
      group = std::prev(groups.end());
    }
    group->rows.push_back(&row);
  }

  std::vector<std::string> lines{
      ctx.header(std::to_string(page.total) + " " + noun + " from " + ToolText::counted(static_cast<std::int64_t>(groups.size()), "meeting"),
                 filters),
      ""};
  for (const Group& group : groups) {
    lines.push_back("## `" + ShortID::of(group.meetingID) + "` " + oneLine(group.title) + " \u2014 " +
                    Format::dateTime(group.createdAt, ctx.calendar));
    for (const MCPActionItemRow* row : group.rows) lines.push_back(entry(*row));
    // The empty line separates this meeting from the next heading or from the closing note.
    lines.emplace_back();
  }
  // total can exceed the rows fetched because of the limit: with 50 rows of 120 the assistant
  // learns that the list is cut and how to get more.
  if (static_cast<std::int64_t>(page.rows.size()) < page.total) {
    lines.push_back("Showing " + std::to_string(page.rows.size()) + " of " + std::to_string(page.total) +
                    ". Raise `limit` or narrow the range.");
  }
  std::string text = ToolText::joined(lines, "\n");
  // Without a closing note the text ends in the last group's blank line. Trimming newlines at the
  // ends removes it and keeps the blank lines between groups.
  std::size_t begin = text.find_first_not_of('\n'), end = text.find_last_not_of('\n');
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

}  // namespace

// The provider is passed on without being called in this function, so building the tool does not
// query for items.
MCPTool make(ContextProvider context) {
  return MCPTool{"action_items_list", "List action items", kDescription, inputSchema(),
                 contextRun(std::move(context), &run)};
}

}  // namespace vorn::ActionItemsListTool
