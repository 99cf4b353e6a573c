/*
 * Gives lexicon aliases, entries and terms their equality and hashing, gives the first two their
 * JSON form, and fills in an entry's reading and language when none is passed. Equality and
 * hashing work as pairs: texts go through canonicallyEqual on one side and canonicalHash on the
 * other, so equal values get equal hashes. A field put into a hash must also be compared by the
 * matching equality, or equal values could hash apart.
 */
#include "Models/Lexicon/LexiconEntry.hpp"

#include <algorithm>

#include "Models/CanonicalText.hpp"
#include "Models/Lexicon/LexiconReading.hpp"

namespace vorn {
namespace {

// The seed's own shifted bits enter each step, so folding the same values in another order
// generally gives another hash. The hash specialisations at the end reach this as vorn::combine
// although it sits in an unnamed namespace.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Passing both end iterators makes lists of different lengths unequal instead of reading past
  // the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return canonicallyEqual(x, y); });
}

}  // namespace

// MARK: LexiconAlias

bool operator==(const LexiconAlias& a, const LexiconAlias& b) {
  return canonicallyEqual(a.alias, b.alias) && a.status == b.status && a.seenCount == b.seenCount;
}

void JsonCoding<LexiconAlias>::encode(JsonWriter& out, const LexiconAlias& a) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("alias", a.alias);
    o.field("status", a.status);
    o.field("seenCount", a.seenCount);
  });
}

LexiconAlias JsonCoding<LexiconAlias>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Braced initialisers are evaluated left to right, so with several keys missing, "alias" is the
  // first one asked for.
  return LexiconAlias{.alias = o.required<std::string>("alias"),
                      .status = o.required<LexiconAlias::Status>("status"),
                      .seenCount = o.required<std::int64_t>("seenCount")};
}

// MARK: LexiconEntry

LexiconEntry::LexiconEntry(std::int64_t id, std::string surface, std::optional<std::string> reading,
                           std::optional<std::string> lang, LexiconSource source, LexiconScope scope, bool starred,
                           std::int64_t hitCount, std::optional<Date> lastHitAt, Date createdAt, Date updatedAt,
                           std::vector<LexiconAlias> aliases)
    : id(id),
      surface(std::move(surface)),
      source(source),
      scope(std::move(scope)),
      starred(starred),
      hitCount(hitCount),
      lastHitAt(lastHitAt),
      createdAt(createdAt),
      updatedAt(updatedAt),
      aliases(std::move(aliases)) {
  // Both defaults read this->surface because the parameter of that name has already been moved
  // from. With neither value given, "GPT-4o" gets the reading "gpt4o" and the language "en", "北京"
  // gets "beijing" and "zh", and a surface in kana alone gets "en". The test is for presence, so
  // an empty string passed in stays empty.
  this->reading = reading ? std::move(*reading) : LexiconReading::of(this->surface);
  this->lang = lang ? std::move(*lang) : (LexiconReading::containsHan(this->surface) ? "zh" : "en");
}

std::vector<std::string> LexiconEntry::activeAliases() const {
  std::vector<std::string> texts;
  for (const auto& a : aliases)
    if (a.status == LexiconAlias::Status::active) texts.push_back(a.alias);
  return texts;
}

bool LexiconEntry::isLowQuality() const {
  // One rejection still gives false; the second turns the result true, however many active aliases
  // there are.
  return std::count_if(aliases.begin(), aliases.end(),
                       [](const LexiconAlias& a) { return a.status == LexiconAlias::Status::rejected; }) > 1;
}

bool operator==(const LexiconEntry& a, const LexiconEntry& b) {
  return a.id == b.id && canonicallyEqual(a.surface, b.surface) && canonicallyEqual(a.reading, b.reading) &&
         canonicallyEqual(a.lang, b.lang) && a.source == b.source && a.scope == b.scope && a.starred == b.starred &&
         a.hitCount == b.hitCount && a.lastHitAt == b.lastHitAt && a.createdAt == b.createdAt &&
         a.updatedAt == b.updatedAt && a.aliases == b.aliases;
}

void JsonCoding<LexiconEntry>::encode(JsonWriter& out, const LexiconEntry& e) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", e.id);
    o.field("surface", e.surface);
    o.field("reading", e.reading);
    o.field("lang", e.lang);
    o.field("source", e.source);
    o.field("scope", e.scope);
    o.field("starred", e.starred);
    o.field("hitCount", e.hitCount);
    o.field("lastHitAt", e.lastHitAt);
    o.field("createdAt", e.createdAt);
    o.field("updatedAt", e.updatedAt);
    o.field("aliases", e.aliases);
  });
}

LexiconEntry JsonCoding<LexiconEntry>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The decoded reading and language arrive as present values, so the constructor derives nothing
  // here and a stored empty reading stays empty.
  return LexiconEntry(o.required<std::int64_t>("id"), o.required<std::string>("surface"),
                      o.required<std::string>("reading"), o.required<std::string>("lang"),
                      o.required<LexiconSource>("source"), o.required<LexiconScope>("scope"),
                      o.required<bool>("starred"), o.required<std::int64_t>("hitCount"),
                      o.optional<Date>("lastHitAt"), o.required<Date>("createdAt"), o.required<Date>("updatedAt"),
                      o.required<std::vector<LexiconAlias>>("aliases"));
}

// MARK: LexiconTerm

bool operator==(const LexiconTerm& a, const LexiconTerm& b) {
  return canonicallyEqual(a.surface, b.surface) && sameTexts(a.aliases, b.aliases);
}

}  // namespace vorn

std::size_t std::hash<vorn::LexiconAlias>::operator()(const vorn::LexiconAlias& a) const noexcept {
  std::size_t seed = vorn::canonicalHash(a.alias);
  vorn::combine(seed, static_cast<std::size_t>(a.status));
  vorn::combine(seed, std::hash<std::int64_t>{}(a.seenCount));
  return seed;
}

std::size_t std::hash<vorn::LexiconEntry>::operator()(const vorn::LexiconEntry& e) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(e.id);
  vorn::combine(seed, vorn::canonicalHash(e.surface));
  vorn::combine(seed, vorn::canonicalHash(e.reading));
  vorn::combine(seed, vorn::canonicalHash(e.lang));
  vorn::combine(seed, std::hash<vorn::LexiconSource>{}(e.source));
  vorn::combine(seed, std::hash<vorn::LexiconScope>{}(e.scope));
  vorn::combine(seed, e.starred);
  vorn::combine(seed, std::hash<std::int64_t>{}(e.hitCount));
  // An absent date folds in a fixed 1, so entries without a hit still hash alike. A date whose
  // hash is also 1 merely collides, since equality tells the two apart.
  vorn::combine(seed, e.lastHitAt ? std::hash<double>{}(e.lastHitAt->timeIntervalSinceReferenceDate) : 1);
  vorn::combine(seed, std::hash<double>{}(e.createdAt.timeIntervalSinceReferenceDate));
  vorn::combine(seed, std::hash<double>{}(e.updatedAt.timeIntervalSinceReferenceDate));
  // Aliases are folded in list order, matching an equality in which order counts; an empty list
  // leaves the seed unchanged.
  for (const auto& a : e.aliases) vorn::combine(seed, std::hash<vorn::LexiconAlias>{}(a));
  return seed;
}

std::size_t std::hash<vorn::LexiconTerm>::operator()(const vorn::LexiconTerm& t) const noexcept {
  std::size_t seed = vorn::canonicalHash(t.surface);
  for (const auto& a : t.aliases) vorn::combine(seed, vorn::canonicalHash(a));
  return seed;
}
