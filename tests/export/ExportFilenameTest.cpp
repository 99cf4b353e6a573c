/*
 * Compares rendered export file names with exact strings or, for long and malformed titles, with
 * properties such as size and being a prefix of the title. Each case feeds a template, one shared
 * instant and a title to the same render call. The instant falls on different days in different
 * zones, so the time zone must be set before a date is rendered.
 */
#include <gtest/gtest.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include "Engines/Export/ExportFilename.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "support/ScopedTimeZone.hpp"

namespace vorn {
namespace {

// 2025-03-04 09:30 in Shanghai, still 2025-03-03 in Los Angeles.
const Date kMarch4Morning = Date::fromSecondsSince1970(1741051800);

TEST(ExportFilename, Renders) {
  testing::ScopedTimeZone zone("Asia/Shanghai");
  struct Row {
    const char* templateText;
    const char* title;
    const char* expected;
  };
  // Template and title get the same cleaning: "notes/{date}: {title}" loses its slash and colon
  // just as "A/B: plan" does. When nothing is left, the date stands in: "...\n" loses its newline,
  // then its dots, and becomes "2025-03-04". Placeholders match by exact case and unknown ones
  // stay as typed.
  const Row rows[] = {
      {"{date} {title}", "Weekly sync", "2025-03-04 Weekly sync"},
      {"{title}", "", "2025-03-04"},
      {"{title}", "...hidden", "hidden"},
      {"{title}", "...", "2025-03-04"},
      {"{title}", "A/B: plan", "A-B- plan"},
      {"{title}", "Sync 10:30", "Sync 10-30"},
      {"notes/{date}: {title}", "x", "notes-2025-03-04- x"},
      {"Plain name", "ignored", "Plain name"},
      {"{Title} {DATE} {other}", "x", "{Title} {DATE} {other}"},
      {"{title}{title}-{date}", "ab", "abab-2025-03-04"},
      {"{title}", "{date}", "{date}"},  // the title is inserted after the date
      {"  \n {title}\t\n", "x", "x"},
      {"{title}", " . .hidden ", "hidden"},  // never a hidden file
      {"{title}", "\u3000..\u00a0name\u2028", "name"},  // Unicode blanks and breaks
      {"{title}", "...\n", "2025-03-04"},
      {"{title}", "..\nname", "\nname"},  // only blanks are trimmed after the dots
      {"{title}", "a<b>|c?*", "a<b>|c?*"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ExportFilename::render(row.templateText, kMarch4Morning, row.title), row.expected)
        << "template " << row.templateText << ", title " << row.title;
  }
}

TEST(ExportFilename, DateUsesTheCurrentZoneAndAsciiGregorianDigits) {
  {
    // The instant is 01:30 UTC: 17:30 on 3 March here, 08:30 on 4 March in Bangkok. The block
    // destroys this zone object before the next one is made.
    testing::ScopedTimeZone zone("America/Los_Angeles");
    EXPECT_EQ(ExportFilename::render("{date}", kMarch4Morning, ""), "2025-03-03");
  }
  testing::ScopedTimeZone zone("Asia/Bangkok");
  FakeLocale arabic("ar_EG");
  ScopedLocale scopedLocale(arabic);
  EXPECT_EQ(ExportFilename::render("{date}", kMarch4Morning, ""), "2025-03-04");
  const icu::Locale previous = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  // A formatter that followed this default would write the Buddhist year 2568 in Thai digits. The
  // default is process-wide, hence the restore below.
  icu::Locale::setDefault(icu::Locale("th_TH@calendar=buddhist;numbers=thai"), status);
  EXPECT_EQ(ExportFilename::render("{date}", kMarch4Morning, ""), "2025-03-04");
  icu::Locale::setDefault(previous, status);
}

// File systems take 255 bytes per name; the extension added later needs room too.
TEST(ExportFilename, LongNamesAreCutOnACharacterBoundary) {
  testing::ScopedTimeZone zone("UTC");
  auto isCharacterBoundary = [](const std::string& whole, size_t offset) {
    std::string prefix = whole.substr(0, offset);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(whole);
    it->setText(text);
    // The iterator counts UTF-16 units, not bytes, so the offset is converted through the prefix:
    // 18 bytes of one family become offset 8.
    return it->isBoundary(icu::UnicodeString::fromUTF8(prefix).length());
  };
  struct Row {
    const char* name;
    std::string title;
  };
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
  std::string accented = "e\u0301";                                     // one character, 3 bytes
  const Row rows[] = {
      {"ASCII", std::string(600, 'a')},
      {"three-byte CJK", [] { std::string s; for (int i = 0; i < 200; ++i) s += "会"; return s; }()},
      {"emoji sequences", [&] { std::string s; for (int i = 0; i < 30; ++i) s += family; return s; }()},
      {"combining marks", [&] { std::string s = "x"; for (int i = 0; i < 200; ++i) s += accented; return s; }()},
  };
  for (const auto& row : rows) {
    const std::string name = ExportFilename::render("{title}", kMarch4Morning, row.title);
    EXPECT_LE(name.size(), ExportFilename::kMaxBaseNameBytes) << row.name;
    // The slack equals the longest character in the rows, so the cut may not drop more than it
    // must: thirteen families take 234 bytes, just above 251 - 18 = 233.
    EXPECT_GT(name.size(), ExportFilename::kMaxBaseNameBytes - 18) << row.name;
    EXPECT_EQ(row.title.rfind(name, 0), 0u) << row.name << ": a prefix of the title";
    EXPECT_TRUE(isCharacterBoundary(row.title, name.size())) << row.name;
  }
  EXPECT_EQ(ExportFilename::kMaxBaseNameBytes + std::string(".txt").size(), 255u);

  // A cut that lands after a blank does not leave it at the end.
  std::string spaced = std::string(250, 'a') + " bcdef";
  EXPECT_EQ(ExportFilename::render("{title}", kMarch4Morning, spaced), std::string(250, 'a'));
  // One character longer than the whole limit is cut between code points, never emptied.
  std::string monster = "x";
  for (int i = 0; i < 300; ++i) monster += "\u0301";
  const std::string cut = ExportFilename::render("{title}", kMarch4Morning, monster);
  EXPECT_FALSE(cut.empty());
  EXPECT_LE(cut.size(), ExportFilename::kMaxBaseNameBytes);
  EXPECT_EQ(monster.rfind(cut, 0), 0u);
  // The x takes one byte and each mark two, so an even size would mean half a mark; 1 + 125 × 2
  // fills the limit of 251.
  EXPECT_EQ(cut.size() % 2, 1u) << "ends between two-byte marks";
}

TEST(ExportFilename, InvalidUtf8NeverCrashesAndStaysAPrefix) {
  testing::ScopedTimeZone zone("UTC");
  std::string title(400, 'a');
  // Index 251 is the first byte past a full cut, while the one at 100 lies inside it. A name that
  // replaced the inner bad byte would no longer be a prefix of the title.
  title[251] = '\xff';
  title[100] = '\xc3';
  const std::string name = ExportFilename::render("{title}", kMarch4Morning, title);
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), ExportFilename::kMaxBaseNameBytes);
  EXPECT_EQ(title.rfind(name, 0), 0u);
}

}  // namespace
}  // namespace vorn
