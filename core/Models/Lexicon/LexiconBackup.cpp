/*
 * Turns a lexicon backup into an indented JSON document and reads one back. Both directions use
 * the same coders, so the layout step changes only the look of the document and the key names are
 * defined in one place.
 */
#include "Models/Lexicon/LexiconBackup.hpp"

#include <nlohmann/json.hpp>

#include "Infra/PrettyJSON.hpp"

namespace vorn {

void JsonCoding<LexiconBackup::Item>::encode(JsonWriter& out, const LexiconBackup::Item& item) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("surface", item.surface);
    o.field("reading", item.reading);
    o.field("lang", item.lang);
    o.field("source", item.source);
    o.field("starred", item.starred);
    o.field("aliases", item.aliases);
    o.field("rejected", item.rejected);
  });
}

LexiconBackup::Item JsonCoding<LexiconBackup::Item>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Only the surface is required. The six other fields stay absent when their key is missing, so a
  // missing "starred" is not turned into false, nor missing aliases into an empty list.
  return LexiconBackup::Item{.surface = o.required<std::string>("surface"),
                             .reading = o.optional<std::string>("reading"),
                             .lang = o.optional<std::string>("lang"),
                             .source = o.optional<std::string>("source"),
                             .starred = o.optional<bool>("starred"),
                             .aliases = o.optional<std::vector<std::string>>("aliases"),
                             .rejected = o.optional<std::vector<std::string>>("rejected")};
}

void JsonCoding<LexiconBackup>::encode(JsonWriter& out, const LexiconBackup& backup) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("version", backup.version);
    o.field("entries", backup.entries);
  });
}

LexiconBackup JsonCoding<LexiconBackup>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The version is required but not compared with anything here; whatever 64-bit number the
  // document holds is passed on to the caller.
  return LexiconBackup{.version = o.required<std::int64_t>("version"),
                       .entries = o.required<std::vector<LexiconBackup::Item>>("entries")};
}

// Encodes compactly, parses the result and lays it out again. nlohmann::json keeps object keys
// sorted, so the order in which encode writes them does not survive the parse.
std::string LexiconBackup::documentBytes() const {
  // The compact writer turns bytes that are not UTF-8 into U+FFFD, so the layout step
  // always receives valid text.
  return prettyJSON(nlohmann::json::parse(encodeJSON(*this)));
}

// Needs no reverse of the layout step, since whitespace between JSON tokens has no meaning.
LexiconBackup LexiconBackup::fromDocument(std::string_view bytes) { return decodeJSON<LexiconBackup>(bytes); }

}  // namespace vorn
