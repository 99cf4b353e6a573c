/*
 * Answers a call for the roster of people known by voice as Markdown text. run() reads the
 * arguments, loads the rows with mcpPeople(), drops those whose name does not contain the wanted
 * text, sorts what is left and prints one entry() per row up to the limit. Filtering must come
 * before the total is taken and sorting before the cut, or the count and the choice of people
 * shown would be wrong. Names are compared through ICU, so that case and Unicode spelling do not
 * matter. make() ties run(), the schema and the description into one tool definition.
 */
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "Infra/ShortID.hpp"
#include "Protocol/Schema.hpp"
#include "Queries/PeopleQueries.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"
#include "Tools/ToolFactories.hpp"
#include "Tools/ToolText.hpp"

namespace vorn::PeopleListTool {

namespace {

const char* const kDescription =
    "List the people Vorn recognises by voice across the whole library. When the user identifies a speaker once, "
    "Vorn stores a voiceprint and labels that person automatically in later meetings \u2014 so this is the roster of "
    "people whose contributions can be traced across every meeting.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"who do I meet with\", \"who have I been talking to lately\", \"who do I meet most often\"\n"
    "- Resolve a person's name to an ID before filtering meetings_list or transcript_get by them\n"
    "- Answer \"what have I discussed with X\" \u2014 call this, then meetings_list(person=\u2026)\n"
    "\n"
    "DO NOT USE FOR the speakers of one particular meeting -> those come back with meeting_get and transcript_get, "
    "and include still-anonymous ones like \"\u53d1\u8a00\u4eba 1\"\n"
    "\n"
    "Only covers people the user has explicitly identified. Anyone still anonymous in a transcript is not listed "
    "here. Voice data itself is never exposed \u2014 this returns names and which meetings they appear in, nothing "
    "more.";

// The order words, the limit's bounds and the defaults here are repeated in run(), which does its
// own parsing and clamping. A change on one side has to be made on the other too, or the assistant
// is told something the tool does not do.
JSONValue inputSchema() {
  return Schema::object({
      {"name", JSONValue::object({{"type", "string"}, {"description", "Filter by name, case-insensitive substring."}})},
      {"order_by", Schema::string("\"recent\" = most recently heard first (default). \"frequency\" = most meetings "
                                  "first, for \"who do I meet with most\". \"name\" = alphabetical.",
                                  std::vector<std::string>{"recent", "frequency", "name"}, std::string("recent"))},
      {"limit", JSONValue::object({{"type", "integer"},
                                   {"description", "Maximum people to return."},
                                   {"minimum", 1},
                                   {"maximum", 200},
                                   {"default", 50}})},
  });
}

enum class Order { recent, frequency, name };

// The length is passed explicitly because a string_view need not end in a zero byte. ICU takes it
// as a 32-bit number, hence the cast, and puts U+FFFD in place of malformed UTF-8 instead of
// failing.
icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Composed, then case-folded: two spellings of one name (precomposed or with combining
// marks, any case) give the same text.
icu::UnicodeString folded(std::string_view text) {
  // If ICU cannot supply its NFC data the text is still case-folded, so matching goes on without
  // the composition step.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString value = unicode(text);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) value = nfc->normalize(value, status);
  return value.foldCase();
}

// Composes like folded() but keeps the case and gives UTF-8 back. When ICU reports a failure, at
// either step, the input is returned unchanged.
std::string canonical(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  std::string out;
  nfc->normalize(unicode(text), status).toUTF8String(out);
  return U_SUCCESS(status) ? out : text;
}

// Case-insensitive, accent-sensitive ordering of names in the user's locale.
std::unique_ptr<icu::Collator> nameCollator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getDefault(), status));
  // Null is an expected result: sortRows() then compares the folded texts directly.
  if (U_FAILURE(status)) return nullptr;
  collator->setStrength(icu::Collator::SECONDARY);
  return collator;
}

// Sorts in place with one comparator per order. The sorts are stable, so rows that a comparator
// treats as equal stay in the order the query returned them.
void sortRows(std::vector<MCPPersonRow>& rows, Order order) {
  switch (order) {
    case Order::recent:
      std::stable_sort(rows.begin(), rows.end(), [](const MCPPersonRow& a, const MCPPersonRow& b) {
        // People without a last-heard time go after those with one. Two such rows compare as
        // equal, since the expression is false both ways round; the sort needs that consistency,
        // and the line below may only dereference when both values are present.
        if (!a.lastHeardAt || !b.lastHeardAt) return a.lastHeardAt.has_value() && !b.lastHeardAt.has_value();
        return *a.lastHeardAt > *b.lastHeardAt;
      });
      break;
    case Order::frequency: {
      std::stable_sort(rows.begin(), rows.end(), [](const MCPPersonRow& a, const MCPPersonRow& b) {
        if (a.meetingCount != b.meetingCount) return a.meetingCount > b.meetingCount;
        return canonical(a.name) > canonical(b.name);
      });
      break;
    }
    case Order::name: {
      // Made once per sort and shared by the comparisons, because creating a collator is costly
      // next to using one.
      auto collator = nameCollator();
      std::stable_sort(rows.begin(), rows.end(), [&](const MCPPersonRow& a, const MCPPersonRow& b) {
        // The lambda has two return statements whose types must agree, and ICU's UBool need not be
        // bool, hence the cast.
        if (!collator) return static_cast<bool>(folded(a.name) < folded(b.name));
        UErrorCode status = U_ZERO_ERROR;
        // Folded first: the POSIX locale's collation tells the cases apart at every strength.
        return collator->compare(folded(a.name), folded(b.name), status) == UCOL_LESS;
      });
      break;
    }
  }
}

}  // namespace

// One list line: short ID in backticks, name, then the facts joined by dots, as in "1 meeting ·
// last heard … · known since …". The last-heard part is left out for a person without such a time,
// so the line has two or three facts.
std::string entry(const MCPPersonRow& row, const Calendar& calendar) {
  std::vector<std::string> parts{ToolText::counted(row.meetingCount, "meeting")};
  if (row.lastHeardAt) parts.push_back("last heard " + Format::dateTime(*row.lastHeardAt, calendar));
  parts.push_back("known since " + Format::date(row.knownSince, calendar));
  return "- `" + ShortID::of(row.id) + "` " + oneLine(row.name) + " \u2014 " + ToolText::joined(parts, " \u00b7 ");
}

std::string run(const ToolContext& ctx, const JSONValue& arguments) {
  // An absent, non-text or unknown "order_by" leaves this default in place and raises no error.
  Order order = Order::recent;
  if (const JSONValue* value = arguments["order_by"]) {
    auto text = value->stringValue();
    if (text == "frequency") order = Order::frequency;
    if (text == "name") order = Order::name;
  }
  std::int64_t limit = ToolContext::limit(arguments, 50, 200);
  std::vector<MCPPersonRow> rows = mcpPeople(ctx.db, ctx.voiceprints);
  std::vector<std::string> filters;
  if (const JSONValue* value = arguments["name"]) {
    // An empty name counts as no filter. Otherwise the wanted text is folded once and each row's
    // name is folded for the comparison, so "ANN" keeps both "Ann" and "Joanna"; indexOf() gives
    // -1 when nothing is found.
    if (auto name = value->stringValue(); name && !name->empty()) {
      icu::UnicodeString wanted = folded(*name);
      std::erase_if(rows, [&](const MCPPersonRow& row) { return folded(row.name).indexOf(wanted) < 0; });
      filters.push_back("name ~ " + *name);
    }
  }
  if (rows.empty()) {
    return ctx.header("No one is recognised by voice yet", filters) +
           "\n\nVorn only knows a person after the user identifies their voice once, in the app. Speakers in "
           "transcripts are still anonymous labels like \"\u53d1\u8a00\u4eba 1\" until then \u2014 those show up "
           "in meeting_get and transcript_get.";
  }
  sortRows(rows, order);
  // Taken after the name filter and before the limit. With 73 matching people and a limit of 50,
  // the title says 73, the loop prints 50 and the closing note reads "Showing 50 of 73".
  std::int64_t total = static_cast<std::int64_t>(rows.size());
  // At least 1 here, because empty results have already returned and the limit is clamped to 1 or
  // more.
  std::int64_t size = std::min(total, limit);
  std::string title = std::to_string(total) + (total == 1 ? " person known by voice" : " people known by voice");
  std::string text = ctx.header(title, filters) + "\n";
  for (std::int64_t i = 0; i < size; ++i) {
    text += '\n';
    text += entry(rows[static_cast<std::size_t>(i)], ctx.calendar);
  }
  if (size < total) {
    text += "\n\nShowing " + std::to_string(size) + " of " + std::to_string(total) + ". Raise `limit` to see the rest.";
  }
  return text;
}

// contextRun() wraps run(), so the query runs inside the call's read snapshot.
MCPTool make(ContextProvider context) {
  return MCPTool{"people_list", "List known people", kDescription, inputSchema(), contextRun(std::move(context), &run)};
}

}  // namespace vorn::PeopleListTool
