/*
 * Checks what may enter a log record and in what form: numbers are rounded, text is cleaned and
 * shortened, paths lose names from outside the application's folders, and errors shrink to a
 * domain with a code or to a type name. Most tests build a LogValue through one of its
 * constructors and read the stored variant back through two small helpers. Compile-time checks
 * state which argument types are refused. The last tests cover the metadata list, the category and
 * level vocabulary, and short identifiers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <regex>
#include <string>

#include "Infra/Logging/LogCategory.hpp"
#include "Infra/Logging/LogHost.hpp"
#include "Infra/Logging/LogLevel.hpp"
#include "Infra/Logging/LogMetadata.hpp"
#include "Infra/Logging/LogText.hpp"
#include "Infra/Logging/LogValue.hpp"
#include "Infra/Logging/ProviderError.hpp"
#include "Infra/ShortID.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"

namespace vorn {
namespace {

// A value of another kind gives a marker instead of an exception, so a wrong kind appears as an
// ordinary mismatch naming its row.
std::string storedText(const LogValue& value) {
  const auto* stored = std::get_if<std::string>(&value.storage);
  return stored ? *stored : "<not text>";
}

// The fallback number matches no expected value in the rounding table, so a value that is not a
// double fails there.
double storedDouble(const LogValue& value) {
  const auto* stored = std::get_if<double>(&value.storage);
  return stored ? *stored : -12345.0;
}

// The unit is repeated whole, so a multi-byte character is never split. Zero or fewer times gives
// an empty string.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(LogValueTest, ConstructorsRoundMeasurementsHalfAwayFromZero) {
  struct Row {
    const char* name;
    LogValue value;
    double expected;
  };
  const Row rows[] = {
      {"seconds(2.0004)", LogValue::seconds(2.0004), 2.0},
      {"seconds(1.2346)", LogValue::seconds(1.2346), 1.235},
      {"seconds(-1.2346)", LogValue::seconds(-1.2346), -1.235},
      {"ratio(0.123456)", LogValue::ratio(0.123456), 0.1235},
      {"ratio(0.99996)", LogValue::ratio(0.99996), 1.0},
      {"duration(1 s, 2.5e17 as)", LogValue::duration(1, 250'000'000'000'000'000), 1.25},
      {"duration(1500 ms)", LogValue::duration(std::chrono::milliseconds(1500)), 1.5},
      {"duration(-1500 ms)", LogValue::duration(std::chrono::milliseconds(-1500)), -1.5},
      {"duration(1234567 us)", LogValue::duration(std::chrono::microseconds(1'234'567)), 1.235},
      {"literal 0.123456 stays unrounded", LogValue(0.123456), 0.123456},
  };
  for (const Row& row : rows) EXPECT_EQ(storedDouble(row.value), row.expected) << row.name;
}

// Run-time text has no way into a value, a key or an event name.
static_assert(!std::is_constructible_v<LogValue, std::string>);
static_assert(!std::is_constructible_v<LogValue, std::string_view>);
// C++ converts a pointer to bool implicitly, so an ordinary bool constructor would accept this and
// log true.
static_assert(!std::is_constructible_v<LogValue, const char*>);
// A writable array can hold text built at run time, so it is refused although a string literal, an
// array of const char, is accepted.
static_assert(!std::is_constructible_v<LogValue, char (&)[4]>);
// A char would otherwise pass as a small integer.
static_assert(!std::is_constructible_v<LogValue, char>);
static_assert(!std::is_constructible_v<LogStaticText, const char*>);
static_assert(!std::is_constructible_v<LogStaticText, std::string>);

// Integers of different widths share one 64-bit kind, while a boolean stays a boolean. Equality
// looks at the kind first, so 1 and 1.0 differ. It ignores which constructor was used, so a count
// equals a byte size with the same number.
TEST(LogValueTest, LiteralsStoreTheirKindAndTextLiteralsAreSanitised) {
  EXPECT_EQ(LogValue(42).storage, LogValue::Storage(std::int64_t{42}));
  EXPECT_EQ(LogValue(-7LL).storage, LogValue::Storage(std::int64_t{-7}));
  EXPECT_EQ(LogValue(true).storage, LogValue::Storage(true));
  EXPECT_EQ(LogValue(0.5).storage, LogValue::Storage(0.5));
  EXPECT_EQ(LogValue("  word\t"), LogValue::literal("word"));
  EXPECT_EQ(storedText(LogValue("  word\t")), "word");
  EXPECT_EQ(LogValue::count(3), LogValue::bytes(3)) << "same kind, same payload";
  EXPECT_NE(LogValue(1), LogValue(1.0)) << "different kinds";
  EXPECT_NE(LogValue(std::nan("")), LogValue(std::nan(""))) << "a NaN equals nothing";
}

// The order of steps matters: invalid bytes and controls are replaced, the text is cut to 120
// characters, and only then are the ends trimmed. With 200 blanks before "abc" the cut keeps 120
// blanks and the trim leaves nothing; trimming first would have kept "abc".
TEST(LogValueTest, SanitisingReplacesControlsCutsAt120CharactersAndTrims) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string ideographs130 = repeat("\xE6\xB1\x89", 130);  // 汉
  // Each unit is two code points in three bytes but counts as one character, so 120 units, or 240
  // code points, survive the cut.
  const std::string accented130 = repeat("e\xCC\x81", 130);       // e + combining acute
  // Two regional indicators of four bytes each form one flag. A limit counted in code points would
  // keep only 60 flags.
  const std::string flags121 = repeat("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 121);  // regional-indicator pairs
  // Carriage return plus line feed gives two blanks although Unicode groups the pair as one
  // character, so replacement works on single code points. The truncated sequence yields one
  // U+FFFD, but the encoded surrogate yields three, one for each byte.
  const Row rows[] = {
      {"controls and blanks", "  a\tb\nc  ", "a b c"},
      {"only blanks survive the cut", std::string(200, ' ') + "abc", ""},
      {"130 ideographs", ideographs130, repeat("\xE6\xB1\x89", 120)},
      {"letter with combining accent is one character", accented130, repeat("e\xCC\x81", 120)},
      {"flag pairs are one character each", flags121, repeat("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 120)},
      {"125 ASCII letters", std::string(125, 'x'), std::string(120, 'x')},
      {"cut comes before the trim", "a" + std::string(119, ' ') + "b", "a"},
      {"zero-width space is a format character", "a\xE2\x80\x8B" "b", "a b"},
      {"right-to-left mark", "\xE2\x80\x8F" "abc", "abc"},
      {"escape sequence", "\x1B[31mred", "[31mred"},
      {"delete", "a\x7F" "b", "a b"},
      {"carriage return and line feed", "a\r\nb", "a  b"},
      {"no-break and ideographic spaces are trimmed", "\xC2\xA0" "a\xE3\x80\x80", "a"},
      {"inner no-break space stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"invalid byte becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated sequence becomes U+FFFD", "x\xE6\xB1", "x\xEF\xBF\xBD"},
      {"encoded surrogate becomes U+FFFD", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
      {"one character", "x", "x"},
  };
  for (const Row& row : rows) EXPECT_EQ(detail::sanitizeLogText(row.input), row.expected) << row.name;

  // Every text constructor goes through it.
  FakeStandardFolders folders;
  // With this data folder, /data/vorn belongs to the application and the first path keeps its file
  // name. The second lies outside, so only its extension is kept, and that is cleaned as well: the
  // escape character inside it becomes a blank.
  folders.data = "/data";
  ScopedStandardFolders scope(folders);
  EXPECT_EQ(storedText(LogValue::path("/data/vorn/ a\nb.caf ")), "a b.caf");
  EXPECT_EQ(storedText(LogValue::path("/tmp/x.m\x1B" "4a")), "*.m 4a");
  EXPECT_EQ(storedText(LogValue::literal("\tfixed\n")), "fixed");
  EXPECT_EQ(storedText(LogValue::literal("a\xFF")), "a\xEF\xBF\xBD");
}

// Inside the application's folders the last component is kept; elsewhere only an asterisk and the
// last extension remain, so x.tar.gz gives "*.gz". Dot segments are resolved first, which puts
// vorn/../Secret outside. Folder names are compared whole, so vorn2 and logsish do not match.
// Under the state folder the logs subfolder counts as inside, but crash-reports does not. A
// trailing dot, or a dot in a parent folder, is no extension.
TEST(LogValueTest, PathsKeepTheirNameInsideTheApplicationFoldersAndTheirKindOutside) {
  FakeStandardFolders folders;
  folders.data = "/home/u/.local/share";
  folders.state = "/home/u/.local/state";
  ScopedStandardFolders scope(folders);
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"/home/u/.local/share/vorn/sessions/0F1E/mic-0001.caf", "mic-0001.caf"},
      {"/home/u/.local/share/vorn", "vorn"},
      {"/home/u/.local/share/vorn/", "vorn"},
      {"/home/u/.local/share/vorn/./library.sqlite", "library.sqlite"},
      {"/home/u/.local/share/Other/../vorn/library.sqlite", "library.sqlite"},
      {"/home/u/.local/state/vorn/logs/vorn.1.jsonl", "vorn.1.jsonl"},
      // Where earlier builds kept the library and the logs is the application's too.
      {"/home/u/.local/share/Vorn/sessions/0F1E/mic-0001.caf", "mic-0001.caf"},
      {"/home/u/.local/state/Logs/Vorn/vorn.1.jsonl", "vorn.1.jsonl"},
      {"/home/u/.local/share/vorn/../Secret/interview.wav", "*.wav"},
      {"/home/u/.local/share/vorn2/library.sqlite", "*.sqlite"},
      {"/home/u/.local/state/vorn/logsish/x.log", "*.log"},
      {"/home/u/.local/state/vorn/crash-reports/Vorn-1.ips", "*.ips"},
      {"/home/u/.local/state/Logs/Vornish/x.log", "*.log"},
      {"/tmp/a.m4a", "*.m4a"},
      {"/tmp/README", "*"},
      {"/tmp/trailing.", "*"},
      {"/tmp/folder.d/file", "*"},
      {"/x/y/x.tar.gz", "*.gz"},
      {"relative/clip.mp3", "*.mp3"},
  };
  for (const Row& row : rows) EXPECT_EQ(storedText(LogValue::path(row.input)), row.expected) << row.input;
}

// No type name of its own is declared, so the log gets the C++ class name and nothing of the
// what() text.
struct CustomFailure : std::runtime_error {
  CustomFailure() : std::runtime_error("user text that must not reach the log") {}
};

// The name returned by logTypeName wins over the C++ class name, so the log says ImportError.
struct RenamedFailure : std::runtime_error, LogNamedError {
  RenamedFailure() : std::runtime_error("secret") {}
  std::string_view logTypeName() const noexcept override { return "ImportError"; }
};

namespace nested::deeper {
// Sits two namespaces deep to show that the qualifiers are dropped from the logged name.
struct InnerFailure : std::exception {};
}  // namespace nested::deeper

// This category already bears the domain name that errno values are logged under, so its name must
// pass through unchanged with the code appended.
class PlatformDomain final : public std::error_category {
 public:
  const char* name() const noexcept override { return "NSPOSIXErrorDomain"; }
  std::string message(int) const override { return "no space"; }
};

// Generic and system categories both become NSPOSIXErrorDomain, so errno 28 reads the same from
// either; other categories keep their own name. Exceptions without a code give their type name,
// and a null exception pointer gives "unknown". Messages, file names and the data inside a
// provider error must not appear in the result.
TEST(LogValueTest, ErrorsKeepTheirDomainAndCodeOrTheirTypeNameOnly) {
  // An error code holds only a pointer to its category, so the category has to outlive every code
  // made from it.
  static const PlatformDomain platform;
  struct Row {
    const char* name;
    LogValue value;
    const char* expected;
  };
  const Row rows[] = {
      {"generic errno", LogValue::error(std::system_error(ENOENT, std::generic_category(), "secret")), "NSPOSIXErrorDomain#2"},
      {"filesystem error",
       LogValue::error(std::filesystem::filesystem_error("secret", "/home/u/private.txt",
                                                         std::error_code(ENOSPC, std::system_category()))),
       "NSPOSIXErrorDomain#28"},
      {"error code", LogValue::error(std::make_error_code(std::errc::permission_denied)), "NSPOSIXErrorDomain#13"},
      {"platform-named domain", LogValue::error(std::system_error(28, platform)), "NSPOSIXErrorDomain#28"},
      {"other library category", LogValue::error(std::make_error_code(std::io_errc::stream)), "iostream#1"},
      {"provider error", LogValue::error(ProviderError(ProviderError::unauthorized{"sk-secret"})), "ProviderError"},
      {"provider error by pointer",
       LogValue::error(std::make_exception_ptr(ProviderError(ProviderError::serverError{503, "down"}))),
       "ProviderError"},
      {"own type", LogValue::error(CustomFailure()), "CustomFailure"},
      {"nested namespaces", LogValue::error(nested::deeper::InnerFailure()), "InnerFailure"},
      {"named error", LogValue::error(RenamedFailure()), "ImportError"},
      {"standard type", LogValue::error(std::runtime_error("secret")), "runtime_error"},
      {"non-standard thrown value", LogValue::error(std::make_exception_ptr(42)), "int"},
      {"no exception", LogValue::error(std::exception_ptr()), "unknown"},
  };
  for (const Row& row : rows) EXPECT_EQ(storedText(row.value), row.expected) << row.name;
}

// An identifier shrinks to its first eight hexadecimal digits in upper case, even when parsed from
// lower-case text. Random identifiers have no fixed answer, so only the shape is checked for them.
TEST(LogValueTest, IdentifiersAndTagsAreShortWords) {
  const UUID id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(storedText(LogValue::id(id)), "E621E1F8");
  for (int i = 0; i < 20; ++i) {
    const std::string shortID = storedText(LogValue::id(UUID::random()));
    EXPECT_TRUE(std::regex_match(shortID, std::regex("[0-9A-F]{8}"))) << shortID;
  }
  struct Row {
    LogValue value;
    const char* expected;
  };
  const Row rows[] = {
      {LogValue::tag(LogLevel::warning), "warning"},
      {LogValue::tag(LogCategory::import), "import"},
      {LogValue::tag(LogHost::tests), "tests"},
      {LogValue::tag(ProviderProtocolKind::openAIChat), "openai-chat"},
  };
  for (const Row& row : rows) EXPECT_EQ(storedText(row.value), row.expected);
}

// Starting from a=1, b=2, a=3, setting a to 9 changes the first pair and leaves the later a=3
// alone. A key not yet present goes to the end. Order and duplicates therefore count in equality.
TEST(LogMetadataTest, SetReplacesTheFirstEqualKeyInPlaceAndLiteralsKeepDuplicates) {
  LogMetadata metadata{{"a", 1}, {"b", 2}, {"a", 3}};
  ASSERT_EQ(metadata.pairs().size(), 3u);
  metadata.set("a", 9);
  metadata.set("c", true);
  const LogMetadata expected{{"a", 9}, {"b", 2}, {"a", 3}, {"c", true}};
  EXPECT_EQ(metadata, expected);
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // commas inside braces.
  EXPECT_NE(metadata, (LogMetadata{{"a", 9}, {"b", 2}, {"a", 3}})) << "lengths differ";
  EXPECT_NE((LogMetadata{{"a", 1}, {"b", 2}}), (LogMetadata{{"b", 2}, {"a", 1}})) << "order matters";
  EXPECT_TRUE(LogMetadata().isEmpty());
  EXPECT_FALSE(metadata.isEmpty());
}

TEST(LogVocabularyTest, CategoriesAndLevelsRoundTripTheirRawValues) {
  const char* expected[] = {"capture", "recording", "live",   "asr",         "lid",     "speaker",
                            "voiceprint", "summary", "import", "playback", "models", "persistence",
                            "updater", "mcp", "detection", "ui"};
  // This check must stop the test on failure: the loop indexes the expected names by position, and
  // a longer list would read past the array.
  ASSERT_EQ(allLogCategories.size(), 16u);
  for (std::size_t i = 0; i < allLogCategories.size(); ++i) {
    EXPECT_EQ(rawValue(allLogCategories[i]), expected[i]) << i;
    EXPECT_EQ(logCategoryFromRawValue(expected[i]), allLogCategories[i]) << expected[i];
  }
  // Lookup is case-sensitive and takes whole words only, so "importing" does not match "import".
  EXPECT_EQ(logCategoryFromRawValue("Capture"), std::nullopt);
  EXPECT_EQ(logCategoryFromRawValue("importing"), std::nullopt);

  const char* levels[] = {"debug", "info", "notice", "warning", "error", "fault"};
  for (int raw = 0; raw <= 5; ++raw) {
    // The lines below dereference the result, so an empty one has to end the test here.
    ASSERT_TRUE(logLevelFromRawValue(raw)) << raw;
    EXPECT_EQ(logTagValue(*logLevelFromRawValue(raw)), levels[raw]);
    EXPECT_EQ(rawValue(*logLevelFromRawValue(raw)), raw);
  }
  EXPECT_EQ(logLevelFromRawValue(-1), std::nullopt);
  EXPECT_EQ(logLevelFromRawValue(6), std::nullopt);
  // Levels compare by severity through their raw numbers, from debug at 0 to fault at 5.
  EXPECT_LT(LogLevel::debug, LogLevel::info);
  EXPECT_LT(LogLevel::error, LogLevel::fault);
}

// Upper-case and lower-case spellings of the same UUID give the same short text, and identifiers
// that share their first group share it too, so it is not unique.
TEST(ShortIDTest, IsTheFirstGroupOfTheUpperCaseText) {
  struct Row {
    const char* uuid;
    const char* expected;
  };
  const Row rows[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8"},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8"},
      {"00000000-0000-0000-0000-000000000000", "00000000"},
      {"E621E1F8-0000-4000-8000-000000000000", "E621E1F8"},
  };
  for (const Row& row : rows) {
    // The parse result is dereferenced unchecked, so each row must hold a well-formed UUID.
    const UUID id = *UUID::parse(row.uuid);
    EXPECT_EQ(ShortID::of(id), row.expected) << row.uuid;
    EXPECT_EQ(id.shortID(), ShortID::of(id)) << row.uuid;
  }
  EXPECT_EQ(ShortID::length, 8u);
}

}  // namespace
}  // namespace vorn
