/*
 * Checks how crash reports are found on disk and how the ones worth keeping are picked. The search
 * roots name the folders, the scan turns their files into references with name, date, size and a
 * retired mark, and the selection filters, sorts and cuts that list. The scan tests work on real
 * files in temporary folders with modification times set by hand. Most selection tests use made-up
 * references without files, since the selection goes by the values in them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "Diagnostics/CrashReportScan.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "DiagnosticsFixtures.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::utc;

const Date kNow = utc(2025, 3, 7, 12, 0, 0);

// A report file of `bytes` bytes, last written at `modified`.
fs::path report(const fs::path& file, Date modified, std::size_t bytes = 10) {
  testing::writeFile(file, std::string(bytes, 'x'));
  // The date is set after the content, because writing the file would change it again.
  testing::setModified(file, modified);
  return file;
}

// Builds a reference without a file. The folder can vary while the name stays the same, which the
// test of equal names needs.
CrashReportRef ref(std::string name, Date modified, std::int64_t bytes = 10, std::string folder = "reports") {
  return CrashReportRef{fs::path("/") / folder / name, name, modified, bytes, false};
}

std::vector<std::string> urls(const std::vector<CrashReportRef>& reports) {
  std::vector<std::string> out;
  for (const CrashReportRef& report : reports) out.push_back(report.url.string());
  return out;
}

// A name has to begin with "Vorn-", "VornMCP-" or "vorn-mcp-" and end in ".ips", in exactly that
// case. The hyphen is part of the beginning, so "VornTool-1.ips" fails, while "Vorn-.ips" passes
// with nothing in between.
TEST(CrashReportScan, FamilyReportsAreNamedAfterVornsProcesses) {
  struct Row {
    const char* name;
    bool family;
  };
  const Row rows[] = {
      {"Vorn-1.ips", true},          {"VornMCP-1.ips", true},        {"vorn-mcp-1.ips", true},
      {"Vorn-.ips", true},           {"vorn-1.ips", false},          {"Vorn-1.IPS", false},
      {"Vorn-1.ips.txt", false},     {"Vorn-1.crash", false},        {"VornTool-1.ips", false},
      {" Vorn-1.ips", false},        {"Vorn-1.ips ", false},         {".ips", false},
      {"Vorn", false},               {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(CrashReportScan::isFamilyReport(row.name), row.family) << row.name;
}

TEST(CrashReportScan, SearchRootsAreTheProgramsStateFolderAndTheSystemsCrashFolder) {
  TempFolder temp;
  FakeStandardFolders folders;
  folders.state = temp.path();
  ScopedStandardFolders scoped(folders);
  const std::vector<fs::path> system{"/var/crash", "/var/crash/Retired"};
  // Builds the expected order: the user's folder, its "Retired" subfolder, then the two system
  // folders.
  const auto roots = [&system](const fs::path& user) {
    std::vector<fs::path> all{user, user / "Retired"};
    all.insert(all.end(), system.begin(), system.end());
    return all;
  };
  EXPECT_EQ(CrashReportScan::searchRoots(), roots(temp / "vorn/crash-reports"));
  // An earlier build's folder is searched until it has been moved.
  temp.folder("Logs/DiagnosticReports");
  // The older folder is used only while the new one does not exist. Once both are there, as after
  // the next step, the new one wins.
  EXPECT_EQ(CrashReportScan::searchRoots(), roots(temp / "Logs/DiagnosticReports"));
  temp.folder("vorn/crash-reports");
  EXPECT_EQ(CrashReportScan::searchRoots(), roots(temp / "vorn/crash-reports"));
}

// A name found in an earlier root hides the same name in a later one, even if size and date
// differ. The retired copy is a report of its own, so "Vorn-1.ips" is listed twice: 100 bytes from
// the user's folder and 50 from the retired one, but not the 999-byte file.
TEST(CrashReportScan, ListsEachReportOnceFromTheFirstRootAndAgainWhenRetired) {
  TempFolder folder;
  const fs::path user = folder.folder("user/Logs/DiagnosticReports");
  const fs::path system = folder.folder("system/Library/Logs/DiagnosticReports");
  report(user / "Vorn-1.ips", utc(2025, 3, 6, 8, 0, 0), 100);
  report(system / "Vorn-1.ips", utc(2025, 3, 1, 8, 0, 0), 999);
  report(system / "Retired" / "Vorn-1.ips", utc(2025, 2, 1, 8, 0, 0), 50);
  report(system / "VornMCP-2.ips", utc(2025, 3, 5, 8, 0, 0), 70);
  // Three files the scan must pass over: a hidden one, one with a foreign name, and one in a
  // subfolder, as the scan does not descend.
  report(user / ".Vorn-hidden.ips", kNow);
  report(user / "other-1.ips", kNow);
  report(user / "nested" / "Vorn-deep.ips", kNow);

  const std::vector<CrashReportRef> found =
      CrashReportScan::scan({user, user / "Retired", system, system / "Retired", folder / "missing"});
  // Taken as a set, so the checks do not depend on the order. The list is later checked to have
  // three elements too, which shows that it held no duplicates.
  std::unordered_set<CrashReportRef> asSet(found.begin(), found.end());
  EXPECT_EQ(asSet.size(), 3u);
  EXPECT_TRUE(asSet.count(CrashReportRef{user / "Vorn-1.ips", "Vorn-1.ips", utc(2025, 3, 6, 8, 0, 0), 100, false}));
  EXPECT_TRUE(asSet.count(
      CrashReportRef{system / "VornMCP-2.ips", "VornMCP-2.ips", utc(2025, 3, 5, 8, 0, 0), 70, false}));
  EXPECT_TRUE(asSet.count(
      CrashReportRef{system / "Retired" / "Vorn-1.ips", "Vorn-1.ips", utc(2025, 2, 1, 8, 0, 0), 50, true}));
  // Roots come in the order given.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.front().url, user / "Vorn-1.ips");
  EXPECT_EQ(found.back().url, system / "Retired" / "Vorn-1.ips");
}

TEST(CrashReportScan, AFolderNamedRetiredAnywhereMarksItsReports) {
  TempFolder folder;
  report(folder / "elsewhere" / "Retired" / "Vorn-1.ips", kNow);
  report(folder / "elsewhere" / "Retired" / "Vorn-2.ips", kNow);
  report(folder / "Retired-not" / "Vorn-3.ips", kNow);
  // The trailing slash makes the last part of the path empty, and the folder must still be
  // recognised as retired. "Retired-not" shows that the whole folder name has to match, not its
  // beginning.
  const auto found = CrashReportScan::scan({folder / "elsewhere" / "Retired/", folder / "Retired-not"});
  ASSERT_EQ(found.size(), 3u);
  for (const CrashReportRef& each : found) EXPECT_EQ(each.retired, each.name != "Vorn-3.ips") << each.name;
}

TEST(CrashReportScan, NoRootsOrMissingRootsFindNothing) {
  TempFolder folder;
  // A file given as a root is no folder to walk, so it yields nothing, even though its own name is
  // that of a report.
  const fs::path notAFolder = folder.write("Vorn-1.ips", "x");
  EXPECT_TRUE(CrashReportScan::scan({}).empty());
  EXPECT_TRUE(CrashReportScan::scan({folder / "missing", notAFolder}).empty());
}

TEST(CrashReportScan, OnlyTheUsersOwnRegularFilesAreReportsAndAnUndatedOneSortsLast) {
  TempFolder folder;
  const fs::path old = report(folder / "r" / "Vorn-old.ips", utc(1999, 1, 1, 0, 0, 0));
  const fs::path secret = folder.write("keychain/items.json", "{}");
  // These links and the folder below carry names that would pass as reports, so what rules them
  // out is that they are not regular files.
  fs::create_symlink(secret, folder / "r" / "Vorn-key.ips");
  fs::create_symlink(folder / "gone", folder / "r" / "Vorn-dangling.ips");
  folder.folder("r/Vorn-folder.ips");
  const auto found = CrashReportScan::scan({folder / "r"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].url, old);
  // A report whose attributes could not be read comes after every dated one.
  std::vector<CrashReportRef> reports = found;
  // The distant past stands for an unknown date and sorts after the file from 1999. A size of 0
  // does not exclude the report.
  reports.push_back(CrashReportRef{folder / "r" / "Vorn-undated.ips", "Vorn-undated.ips", Date::distantPast(), 0, false});
  const auto selected = CrashReportScan::select(reports, 12, CrashReportScan::maxReportBytes);
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].name, "Vorn-old.ips");
  EXPECT_EQ(selected[1].name, "Vorn-undated.ips");
}

// The size limit is inclusive: a report of exactly the maximum stays and one byte more is dropped.
// Names and sizes are filtered before the count is applied, so neither "notes.txt" nor the
// oversized report uses up one of the two places, and b and c are chosen.
TEST(CrashReportScan, SelectTakesTheNewestReportsThatFit) {
  const std::int64_t max = CrashReportScan::maxReportBytes;
  // The newest is one byte too large: dropped whole, and the next-newest takes its place.
  const std::vector<CrashReportRef> sized = {
      ref("Vorn-a.ips", kNow.addingSeconds(-1), max + 1),
      ref("Vorn-b.ips", kNow.addingSeconds(-2), max),
      ref("Vorn-c.ips", kNow.addingSeconds(-3), 1),
      ref("Vorn-d.ips", kNow.addingSeconds(-4), 1),
      ref("notes.txt", kNow, 1),  // not a report of ours
  };
  EXPECT_EQ(urls(CrashReportScan::select(sized, 2, max)),
            (std::vector<std::string>{"/reports/Vorn-b.ips", "/reports/Vorn-c.ips"}));
  EXPECT_TRUE(CrashReportScan::select(sized, 0, max).empty());

  std::vector<CrashReportRef> fifteen;
  // The dates rise with the number, so the newest is 14 and the twelve taken are 14 down to 3.
  for (int i = 0; i < 15; ++i) fifteen.push_back(ref("Vorn-" + std::to_string(i) + ".ips", kNow.addingSeconds(i)));
  const auto twelve = CrashReportScan::select(fifteen, CrashReportScan::maxReports, max);
  ASSERT_EQ(twelve.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(twelve[i].name, "Vorn-" + std::to_string(14 - i) + ".ips");
}

// Date comes first, then the name in descending order, then the order of the input, so "first"
// stays ahead of "second" for the same name. Compared as raw bytes, the "e" of the decomposed
// letter would sort below "f". "Vorn-z" comes last for being a second older, although its name is
// the highest.
TEST(CrashReportScan, EqualDatesComeInDescendingNameOrder) {
  // "e" + combining acute is "é" (U+00E9) in NFC, which sorts after "f".
  const std::vector<CrashReportRef> reports = {
      ref("Vorn-a.ips", kNow),
      ref("Vorn-f.ips", kNow),
      ref("Vorn-e\xCC\x81.ips", kNow),
      ref("Vorn-b.ips", kNow, 10, "first"),
      ref("Vorn-b.ips", kNow, 10, "second"),
      ref("Vorn-z.ips", kNow.addingSeconds(-1)),
  };
  EXPECT_EQ(urls(CrashReportScan::select(reports, 12, CrashReportScan::maxReportBytes)),
            (std::vector<std::string>{"/reports/Vorn-e\xCC\x81.ips", "/reports/Vorn-f.ips", "/first/Vorn-b.ips",
                                      "/second/Vorn-b.ips", "/reports/Vorn-a.ips", "/reports/Vorn-z.ips"}));
}

}  // namespace
}  // namespace vorn
