// The lexicon's value types: defaults of the entry, scopes, sources and JSON forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Models/Lexicon/LexiconEntry.hpp"
#include "ModelFixtures.hpp"
#include "Platform/Fake/FakeLocale.hpp"

namespace vorn {
namespace {

using testing::uuid;
using testing::uuidText;

// Builds an entry in which everything but the arguments is fixed: id 7, manual source, global
// scope, not starred, no hits. Two results can therefore differ only in surface, reading, lang or
// aliases, which the equality and hash checks below rely on.
LexiconEntry entry(std::string surface, std::optional<std::string> reading = std::nullopt,
                   std::optional<std::string> lang = std::nullopt, std::vector<LexiconAlias> aliases = {}) {
  return LexiconEntry(7, std::move(surface), std::move(reading), std::move(lang), LexiconSource::manual,
                      LexiconScope(), false, 0, std::nullopt, Date{10}, Date{20}, std::move(aliases));
}

// Gives the decoder's message, or "" when the text decodes. A row that decodes against expectation
// thus shows up as "" against its expected message. Any other exception type passes through and
// fails the test.
std::string scopeFailure(std::string_view json) {
  try {
    decodeJSON<LexiconScope>(json);
    return "";
  } catch (const JSONDecodingError& error) {
    return error.description();
  }
}

TEST(LexiconEntry, FillsAnAbsentReadingAndLanguageFromTheSurface) {
  struct Row {
    const char* surface;
    std::optional<std::string> reading, lang;
    const char* expectedReading;
    const char* expectedLang;
  };
  // A missing reading is computed from the surface, and a missing language depends on Han
  // characters alone. "2024" has none and gets "en", so "en" is the fallback and not a sign of
  // English text. The two defaults are independent: a given language "fr" still leaves the reading
  // to be computed.
  const Row rows[] = {
      {"Zoom", std::nullopt, std::nullopt, "zoom", "en"},
      {"北京", std::nullopt, std::nullopt, "beijing", "zh"},
      {"Acme北", std::nullopt, std::nullopt, "acmebei", "zh"},  // one Han character is enough
      {"2024", std::nullopt, std::nullopt, "2024", "en"},
      {"Zoom", "", std::nullopt, "", "en"},                       // an empty reading is a reading
      {"Zoom", std::nullopt, "fr", "zoom", "fr"},                 // any given code is kept
      {"北京", "peking", "en", "peking", "en"},
  };
  for (const Row& row : rows) {
    LexiconEntry e = entry(row.surface, row.reading, row.lang);
    EXPECT_EQ(e.reading, row.expectedReading) << row.surface;
    EXPECT_EQ(e.lang, row.expectedLang) << row.surface;
  }
}

TEST(LexiconEntry, ListsActiveAliasesAndFlagsLowQuality) {
  using S = LexiconAlias::Status;
  // One alias that is still active keeps an entry out of low quality. The active texts come back
  // in list order, so A, B (rejected), C gives A, C.
  LexiconEntry mixed = entry("Acme", std::nullopt, std::nullopt,
                             {{"A", S::active, 1}, {"B", S::rejected, 1}, {"C", S::active, 1}});
  EXPECT_EQ(mixed.activeAliases(), (std::vector<std::string>{"A", "C"}));
  EXPECT_FALSE(mixed.isLowQuality());

  // With both aliases rejected nothing active is left, and that makes the entry low quality. The
  // seen counts 1 and 3 do not change this.
  LexiconEntry bad = entry("Acme", std::nullopt, std::nullopt, {{"A", S::rejected, 1}, {"B", S::rejected, 3}});
  EXPECT_TRUE(bad.activeAliases().empty());
  EXPECT_TRUE(bad.isLowQuality());

  // Alias order is part of the value.
  LexiconEntry ab = entry("Acme", std::nullopt, std::nullopt, {{"A", S::active, 1}, {"B", S::active, 1}});
  LexiconEntry ba = entry("Acme", std::nullopt, std::nullopt, {{"B", S::active, 1}, {"A", S::active, 1}});
  EXPECT_NE(ab, ba);
  // The counterpart of the check above: the same aliases in the same order are equal, so the
  // difference there comes from the order.
  EXPECT_EQ(ab, entry("Acme", std::nullopt, std::nullopt, {{"A", S::active, 1}, {"B", S::active, 1}}));
  // Texts compare under canonical equivalence, as the rest of the model does.
  EXPECT_EQ(entry("Caf\xC3\xA9"), entry("Cafe\xCC\x81", "cafe"));
  // Equal entries must have equal hashes, or unordered containers would hold both. The two
  // surfaces differ in bytes, C3 A9 against 65 CC 81, so hashing the raw bytes would break this.
  EXPECT_EQ(std::hash<LexiconEntry>{}(entry("Caf\xC3\xA9")), std::hash<LexiconEntry>{}(entry("Cafe\xCC\x81", "cafe")));
}

TEST(LexiconScope, ParsesOnlyExactRawForms) {
  const std::string id = uuidText(42);
  EXPECT_EQ(LexiconScope().raw(), "global");
  EXPECT_EQ(LexiconScope::ofMeeting(uuid(42)).raw(), "meeting:" + id);
  // The raw form is always upper case; a lower-case UUID still parses.
  const UUID mixedCase = *UUID::parse("abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(LexiconScope::ofMeeting(mixedCase).raw(), "meeting:ABCDEF01-2345-6789-ABCD-EF0123456789");

  struct Row {
    std::string raw;
    std::optional<LexiconScope> scope;
  };
  // Parsing trims nothing and folds no case outside the UUID. A blank at either end, a capital
  // letter in the prefix, a missing colon or a missing UUID gives no scope, and no exception is
  // thrown.
  const Row rows[] = {
      {"global", LexiconScope()},
      {"meeting:" + id, LexiconScope::ofMeeting(uuid(42))},
      {"meeting:abcdef01-2345-6789-abcd-ef0123456789", LexiconScope::ofMeeting(mixedCase)},
      {"Global", std::nullopt},
      {" global", std::nullopt},
      {"global ", std::nullopt},
      {"meeting:", std::nullopt},
      {"meeting:" + id + " ", std::nullopt},
      {"meeting" + id, std::nullopt},
      {"Meeting:" + id, std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(LexiconScope::fromRaw(row.raw), row.scope) << "'" << row.raw << "'";
  EXPECT_EQ(LexiconScope::ofMeeting(uuid(42)).meetingID(), uuid(42));
  EXPECT_EQ(LexiconScope().meetingID(), std::nullopt);
}

TEST(LexiconScope, HasOneKeyNamedAfterItsCase) {
  const std::string id = uuidText(42);
  // The case name is the key and its value is an object even when there is nothing to store. The
  // meeting's UUID sits inside that object under "_0".
  EXPECT_EQ(encodeJSON(LexiconScope()), R"({"global":{}})");
  EXPECT_EQ(encodeJSON(LexiconScope::ofMeeting(uuid(42))), R"({"meeting":{"_0":")" + id + R"("}})");

  struct Row {
    std::string json;
    std::optional<LexiconScope> scope;  // none: fails with `failure`
    std::string failure;
  };
  // The same message covers too few and too many keys, because just the known case names are
  // counted. {"other":{}} counts zero and {"global":{},"meeting":{…}} counts two, while
  // {"global":{…},"other":2} counts one and decodes.
  const std::string invalidKeys = "Invalid number of keys found, expected one.";
  const Row rows[] = {
      {R"({"global":{}})", LexiconScope(), ""},
      {R"({"global":{"x":1},"other":2})", LexiconScope(), ""},  // other keys are ignored
      {R"({"meeting":{"_0":")" + id + R"("}})", LexiconScope::ofMeeting(uuid(42)), ""},
      {R"({"global":{},"meeting":{"_0":")" + id + R"("}})", std::nullopt, invalidKeys},
      {R"({})", std::nullopt, invalidKeys},
      {R"({"other":{}})", std::nullopt, invalidKeys},
      {R"({"global":true})", std::nullopt, "Expected an object but found a boolean instead."},
      {R"({"meeting":{"_0":"nope"}})", std::nullopt, "Attempted to decode UUID from invalid UUID string."},
      {R"({"meeting":{}})", std::nullopt, "No value associated with key \"_0\"."},
  };
  for (const Row& row : rows) {
    if (row.scope) {
      EXPECT_EQ(decodeJSON<LexiconScope>(row.json), *row.scope) << row.json;
    } else {
      EXPECT_EQ(scopeFailure(row.json), row.failure) << row.json;
    }
  }
}

TEST(LexiconEntry, WritesEveryKeyButAnAbsentLastHit) {
  // All fields but the last hit are given, so the expected text pins the key order and shows that
  // an absent last hit leaves out its key instead of writing null.
  LexiconEntry e(3, "Acme", "acme", "en", LexiconSource::correction, LexiconScope::ofMeeting(uuid(1)), true, 4,
                 std::nullopt, Date{10}, Date{20}, {{"akme", LexiconAlias::Status::rejected, 2}});
  const std::string json = encodeJSON(e);
  EXPECT_EQ(json,
            R"({"id":3,"surface":"Acme","reading":"acme","lang":"en","source":"correction",)"
            R"("scope":{"meeting":{"_0":")" + uuidText(1) + R"("}},"starred":true,"hitCount":4,)"
            R"("createdAt":10,"updatedAt":20,"aliases":[{"alias":"akme","status":"rejected","seenCount":2}]})");
  EXPECT_EQ(decodeJSON<LexiconEntry>(json), e);

  e.lastHitAt = Date{15};
  EXPECT_NE(encodeJSON(e).find(R"("lastHitAt":15,)"), std::string::npos);
  EXPECT_EQ(decodeJSON<LexiconEntry>(encodeJSON(e)), e);

  // Every other key is required; "reading" and "lang" get no default when missing.
  for (const char* key : {"reading", "lang", "id", "scope", "aliases", "createdAt"}) {
    // Parsed afresh for each key, so that exactly one key is missing at a time. nlohmann::json
    // sorts the members when dumping, which does no harm because decoding does not depend on their
    // order.
    auto object = nlohmann::json::parse(json);
    object.erase(key);
    EXPECT_NE(testing::decodingFailure<LexiconEntry>(object.dump()), "") << key;
  }
  // An empty reading stays empty on reading too.
  auto object = nlohmann::json::parse(json);
  // Keeps stored data as it is: were "" taken for a missing reading, decoding would replace it
  // with "acme" and the entry would not survive a round trip.
  object["reading"] = "";
  EXPECT_EQ(decodeJSON<LexiconEntry>(object.dump()).reading, "");
  // The status is matched with its case, and the seen count has no default.
  for (const char* bad : {R"({"alias":"a","status":"Active","seenCount":1})", R"({"alias":"a","status":"active"})"})
    EXPECT_NE(testing::decodingFailure<LexiconAlias>(bad), "") << bad;
}

TEST(LexiconSource, HasRawValuesAndLocalizedLabels) {
  // The labels depend on the current locale, so the test sets its own. The fake is declared first
  // and is therefore destroyed after the scope object that was given it.
  FakeLocale english("en_US");
  ScopedLocale locale(english);
  struct Row {
    LexiconSource source;
    const char* raw;
    const char* label;
  };
  const Row rows[] = {
      {LexiconSource::manual, "manual", "Added manually"},
      {LexiconSource::correction, "correction", "Learned from a correction"},
      {LexiconSource::speaker, "speaker", "Speaker name"},
      {LexiconSource::participants, "participants", "Participant list"},
      {LexiconSource::ocr, "ocr", "On-screen text"},
  };
  // Has to be an ASSERT: the loop indexes the list of cases by row, and a shorter list would be
  // read past its end. A new source fails here until it gets a row, at the position it has in
  // allCases.
  ASSERT_EQ(allCases<LexiconSource>().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(allCases<LexiconSource>()[i], rows[i].source);
    EXPECT_EQ(rawValue(rows[i].source), rows[i].raw);
    EXPECT_EQ(fromRawValue<LexiconSource>(rows[i].raw), rows[i].source);
    EXPECT_EQ(label(rows[i].source), rows[i].label);
  }
  EXPECT_EQ(fromRawValue<LexiconSource>("MANUAL"), std::nullopt);
  EXPECT_EQ(fromRawValue<LexiconAlias::Status>("rejected"), LexiconAlias::Status::rejected);
  EXPECT_EQ(fromRawValue<LexiconAlias::Status>("Rejected"), std::nullopt);
}

}  // namespace
}  // namespace vorn
