/*
 * Turns loosely typed tool arguments into checked values and builds the text pieces that several
 * tools print. Limits and cursors fall back to usable numbers, while dates, meeting IDs and people
 * that cannot be read or resolved end in a ToolError saying what to pass instead. cursor() and
 * offset() are a pair: one writes the page position that the other reads back on the next call.
 * Resolving a meeting goes to the database, and resolving a person searches the voiceprints held
 * in the context.
 */
#include "Tools/ToolContext.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Infra/Base64.hpp"
#include "Infra/ShortID.hpp"
#include "Protocol/MCPTool.hpp"
#include "Render/Format.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Render/TextForms.hpp"
#include "Render/TimeRange.hpp"
#include "Tools/Graphemes.hpp"
#include "Queries/MeetingQueries.hpp"

namespace vorn {

namespace {

// Canonical composition then full case folding: the form in which two names compare
// "ignoring case" whatever their Unicode spelling.
icu::UnicodeString folded(std::string_view text) {
  // The same steps are applied to both sides of a comparison. If normalising is unavailable,
  // folding still takes place, so case is ignored even then.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) unicode = nfc->normalize(unicode, status);
  return unicode.foldCase();
}

// Used for ID prefixes, where plain byte-wise lowering is enough. The cast to unsigned char is
// required: std::tolower has undefined behaviour for negative values, which bytes above 127 can be
// where char is signed.
std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Lists the candidates as ID and name, because the names alone may be identical and only an ID can
// then tell them apart. It does not return, which lets resolvePerson() call it without a return
// statement after it.
[[noreturn]] void throwAmbiguousPerson(std::string_view text, const std::vector<const Voiceprint*>& matches) {
  std::string list;
  for (const Voiceprint* match : matches) {
    if (!list.empty()) list += ", ";
    list += '`';
    list += ShortID::of(match->id);
    list += "` " + match->name;
  }
  throw ToolError("\"" + std::string(text) + "\" matches several people: " + list + ". Pass one of their IDs.");
}

}  // namespace

// The clock is read once here, so a relative "since" and a relative "until" are measured from the
// same instant.
ToolContext::DateRange ToolContext::dateRange(const JSONValue& arguments) const { return dateRange(arguments, Date::now()); }

ToolContext::DateRange ToolContext::dateRange(const JSONValue& arguments, Date now) const {
  DateRange range;
  // A missing field or another word than "happened" leaves the default, which is the date added.
  if (const JSONValue* field = arguments["date_field"]; field && field->stringValue() == "happened") {
    range.field = MCPDateField::happened;
  }
  // Gives no bound for an absent, non-text or empty value, but throws for one made up of blanks.
  // Relative amounts are tried before absolute dates, and a text that neither parser accepts is
  // reported under its own key.
  auto read = [&](const char* key, bool isUntil) -> std::optional<Date> {
    const JSONValue* value = arguments[key];
    auto text = value ? value->stringValue() : std::nullopt;
    if (!text || text->empty()) return std::nullopt;
    std::string_view trimmed = trimBlanks(*text);
    if (trimmed.empty()) {
      throw ToolError("Empty value for \"" + std::string(key) + "\". Omit it entirely for no bound.");
    }
    std::optional<Date> parsed = TimeRange::relative(trimmed, now, calendar);
    if (!parsed) parsed = TimeRange::absolute(trimmed, calendar);
    if (!parsed) {
      throw ToolError("Could not read \"" + std::string(key) + "\": \"" + *text +
                      "\".\nUse a relative amount (\"7d\", \"1w\", \"3m\", \"-P7D\", \"-P1M\") for \"the last N "
                      "\u2026\", or an absolute date (\"2026-07-01\", \"2026-07-01T09:00:00\").\nTo get the most "
                      "recent meetings, omit " +
                      key + " entirely.");
    }
    // Only the upper bound goes through the end-of-day step; "since" keeps the instant that was
    // parsed.
    return isUntil ? TimeRange::endOfDayIfDateOnly(*text, *parsed, calendar) : *parsed;
  };
  range.since = read("since", false);
  range.until = read("until", true);
  // Compared after the upper bound has been adjusted. Equal bounds pass and describe a single
  // instant.
  if (range.since && range.until && *range.since > *range.until) {
    throw ToolError("since (" + Format::dateTime(*range.since, calendar) + ") is after until (" +
                    Format::dateTime(*range.until, calendar) + "). Swap them or drop one.");
  }
  return range;
}

std::int64_t ToolContext::limit(const JSONValue& arguments, std::int64_t defaultValue, std::int64_t max) {
  const JSONValue* value = arguments["limit"];
  auto number = value ? value->intValue() : std::nullopt;
  if (!number) return defaultValue;
  // Raised to 1 first, then cut to max: with a max of 200, -5 gives 1 and 1000 gives 200. Callers
  // need a max of at least 1 to be sure of a positive result, which they rely on when filling a
  // page.
  return std::min(std::max<std::int64_t>(*number, 1), max);
}

// Reverses cursor(): the decoded text "o:120" loses its prefix and gives 120. Failed decoding,
// invalid UTF-8, a non-number and a negative number all give 0, the first page. There is no upper
// bound here, so a caller has to compare the result with its own row count.
std::int64_t ToolContext::offset(const JSONValue& arguments) {
  const JSONValue* value = arguments["cursor"];
  auto text = value ? value->stringValue() : std::nullopt;
  if (!text) return 0;
  auto bytes = Base64::decode(*text);
  if (!bytes || !Unicode::isValidUTF8(*bytes)) return 0;
  auto number = Format::parseInteger(replacingAll(*bytes, "o:", ""));
  return number && *number >= 0 ? *number : 0;
}

std::string ToolContext::cursor(std::int64_t offset) { return Base64::encode("o:" + std::to_string(offset)); }

std::optional<std::string> ToolContext::moreNote(std::int64_t shown, std::int64_t offset, std::int64_t total) {
  // The position after the last row shown, counted from 0, and so the start of the next page. With
  // offset 40, 20 shown and a total of 73 it is 60: the note says "Showing 41–60 of 73" and
  // carries the cursor for 60. Once it reaches the total there is no note.
  std::int64_t end = offset + shown;
  if (end >= total) return std::nullopt;
  return "Showing " + std::to_string(offset + 1) + "\u2013" + std::to_string(end) + " of " + std::to_string(total) +
         ". Next cursor: \"" + cursor(end) + "\"";
}

std::string ToolContext::header(const std::string& title, const std::vector<std::string>& filters) const {
  return header(title, filters, Date::now());
}

std::string ToolContext::header(const std::string& title, const std::vector<std::string>& filters, Date now) const {
  std::string line = title;
  for (const auto& filter : filters) line += " \u00b7 " + filter;
  return line + " \u00b7 " + Format::timezoneNote(calendar, now);
}

// Returns a list rather than a text so that no bounds means no filter at all, instead of an empty
// one between two separators in header().
std::vector<std::string> ToolContext::rangeNote(const std::optional<Date>& since, const std::optional<Date>& until,
                                                MCPDateField field) const {
  std::string name(rawValue(field));
  if (since && until) {
    return {name + " " + Format::dateTime(*since, calendar) + " \u2013 " + Format::dateTime(*until, calendar)};
  }
  if (since) return {name + " since " + Format::dateTime(*since, calendar)};
  if (until) return {name + " before " + Format::dateTime(*until, calendar)};
  return {};
}

// Trims the text, refuses short prefixes, then asks the database for matching IDs. Exactly one
// match succeeds. Several are listed with title and creation time, so that the assistant can pick
// one and pass a longer prefix.
UUID ToolContext::resolveMeeting(std::string_view text) const {
  std::string_view prefix = trimBlanks(text);
  // Quotes the text as it was given, blanks included, while the lookup uses the trimmed prefix.
  std::string quoted = std::string(1, '"').append(text).append(1, '"');
  // Counted as the user sees characters: an accent on a digit does not make a sixth one.
  if (Graphemes::count(prefix) < 6) {
    throw ToolError("Meeting ID " + quoted +
                    " is too short. Pass at least 6 characters of the ID (for example \"3A074B9A\"), or call "
                    "meetings_list to see the available meetings.");
  }
  std::vector<UUID> ids = mcpResolveMeetingIDs(db, prefix);
  if (ids.size() == 1) return ids.front();
  if (ids.empty()) {
    throw ToolError("No meeting matches ID " + quoted +
                    ". It may have been deleted from the Vorn library.\nCall meetings_list to see what is available.");
  }
  std::string lines;
  for (const MCPMeetingRow& row : mcpMeetings(db, ids)) {
    const Meeting& meeting = row.meeting;
    if (!lines.empty()) lines += "\n";
    lines += "  `" + ShortID::of(meeting.id) + "` " + oneLine(meeting.displayTitle()) + " (" +
             Format::dateTime(meeting.createdAt, calendar) + ")";
  }
  throw ToolError("Ambiguous meeting ID " + quoted + " \u2014 it matches " + std::to_string(ids.size()) +
                  " meetings:\n" + lines + "\nPass more characters.");
}

// Tries three readings in turn: the whole name, the start of an ID, a part of a name. With "Ann"
// and "Anna" known, "ann" finds Ann in the first pass, while "an" is in both names and ends as
// ambiguous. The result refers to an element of this context's voiceprints, so it is valid only as
// long as that list lives unchanged.
const Voiceprint& ToolContext::resolvePerson(std::string_view text) const {
  std::string_view trimmed = trimBlanks(text);
  if (trimmed.empty()) throw ToolError("Empty person. Call people_list to see who is known.");

  icu::UnicodeString wanted = folded(trimmed);
  std::vector<const Voiceprint*> matches;
  for (const auto& voiceprint : voiceprints) {
    if (folded(voiceprint.name) == wanted) matches.push_back(&voiceprint);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) throwAmbiguousPerson(text, matches);

  // ID matching ignores case by lowering both sides. A single hit here wins over names that merely
  // contain the text.
  std::string idPrefix = lowerASCII(trimmed);
  for (const auto& voiceprint : voiceprints) {
    if (lowerASCII(voiceprint.id.uuidString()).starts_with(idPrefix)) matches.push_back(&voiceprint);
  }
  if (matches.size() == 1) return *matches.front();
  // Several ID hits are no error, since a short text such as "ada" can start an ID and also be
  // part of a name. They are dropped so that the last pass counts name matches alone.
  matches.clear();

  for (const auto& voiceprint : voiceprints) {
    if (folded(voiceprint.name).indexOf(wanted) >= 0) matches.push_back(&voiceprint);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1) throwAmbiguousPerson(text, matches);
  throw ToolError("Vorn does not recognise anyone called \"" + std::string(text) +
                  "\" by voice.\nCall people_list to see who is known \u2014 only people the user has explicitly "
                  "identified appear there; anyone still anonymous in a transcript does not.");
}

}  // namespace vorn
