/*
 * Checks the export of a diagnostics archive, from gathering the sources to the finished zip file.
 * An export writes a snapshot and a readme, then logs, crash reports and a slice of the system
 * log, under one folder named by the date; a source that gives nothing leaves a line saying why.
 * The fixture fixes the process, bundle, locale and time zone that the export reads, and the tests
 * unpack the archive and compare it with the returned report. Further tests cover the names
 * allowed in the archive, the default list of logs and the suggested file name.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics/DiagnosticsBundle.hpp"
#include "Diagnostics/DiagnosticsManifest.hpp"
#include "Diagnostics/DiagnosticsSnapshot.hpp"
#include "Diagnostics/ZipArchive.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeMainBundle.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSystemLogStore.hpp"
#include "DiagnosticsFixtures.hpp"
#include "support/FileOwners.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using DiagnosticsBundle::Failure;
using DiagnosticsBundle::Options;
using DiagnosticsBundle::Report;
using testing::ScopedTimeZone;
using testing::TempFolder;
using testing::utc;

const Date kNow = utc(2025, 3, 7, 9, 5, 3);
// The same instant as above, written in UTC, which is the fixture's time zone: 09:05:03 becomes
// 090503.
const std::string kFolder = "Vorn-diagnostics-2025-03-07-090503";

// Without arguments all the optional sources are empty or off, so a test switches on just what it
// is about. The models folder does not exist, which keeps the list of model packs empty on any
// machine.
Options options(std::vector<fs::path> logs = {}, std::vector<fs::path> crashRoots = {}, bool unifiedLog = false,
                double timeout = 20) {
  return Options(std::move(logs), std::move(crashRoots), "/nonexistent/models", {{"echoCancel", "true"}}, unifiedLog,
                 24, timeout);
}

// Everything the export reads of the machine, fixed; the time zone UTC; the log captured.
class DiagnosticsBundleTest : public ::testing::Test {
 protected:
  DiagnosticsBundleTest() {
    bundle_.identifier = "app.vorn.Vorn";
    bundle_.info = nlohmann::json{{"CFBundleShortVersionString", "0.1.0"}, {"CFBundleVersion", "42"}};
  }

  Report exportTo(const Options& options, Date now = kNow) {
    return DiagnosticsBundle::exportTo(archive(), options, now);
  }
  // The "out" folder is not made by the fixture: an export has to create it, and a refused one
  // must leave it missing.
  fs::path archive() const { return temp_ / "out" / "diagnostics.zip"; }
  // Reads the file anew at each call, so after a second export it shows the second archive.
  std::vector<testing::UnpackedEntry> unpacked() const { return testing::unpack(testing::readFile(archive())); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : unpacked()) out.push_back(entry.name);
    return out;
  }
  // Returns the first entry of that name. An archive may hold two entries with the same name, and
  // the later one can then be reached only by its position. A missing entry is recorded as a
  // failure and gives empty data, so the test goes on.
  std::string entryData(const std::string& name) const {
    for (const auto& entry : unpacked()) {
      if (entry.name == name) return entry.data;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
  DiagnosticsSnapshot snapshot(const std::string& folder = kFolder) const {
    return decodeJSON<DiagnosticsSnapshot>(entryData(folder + "/snapshot.json"));
  }

  TempFolder temp_;
  ScopedTimeZone zone_{"UTC"};
  // Each fake is declared before the scope that installs it. Members are destroyed in reverse
  // order, so the scope ends while its fake still exists.
  FakeProcessInfo process_;
  ScopedProcessInfo processScope_{process_};
  FakeMainBundle bundle_;
  ScopedMainBundle bundleScope_{bundle_};
  FakeLocale locale_{"en_US"};
  ScopedLocale localeScope_{locale_};
  testing::LogCapture log_;
};

TEST_F(DiagnosticsBundleTest, WithNothingToCollectTheArchiveHoldsTheSnapshotAndTheReadme) {
  const Report report = exportTo(options());

  // One line for each source that gave nothing, in the order in which the sources are packed.
  const std::vector<std::string> skipped = {"logs/: no rolling sink files on disk",
                                            "crashes/: no Vorn crash reports found", "unified-log.jsonl: disabled"};
  EXPECT_EQ(report, (Report{archive(), {kFolder + "/snapshot.json", kFolder + "/README.txt"}, skipped,
                            static_cast<std::int64_t>(fs::file_size(archive())), 0}));
  EXPECT_EQ(names(), report.entries);

  const DiagnosticsSnapshot written = snapshot();
  EXPECT_EQ(written.generatedAt, "2025-03-07T09:05:03.000Z");
  // The snapshot carries the full list of what was skipped, so its content is settled only after
  // the other sources have been tried, although it is the first entry of the archive.
  EXPECT_EQ(written.skipped, skipped);
  EXPECT_TRUE(written.contents.empty());
  EXPECT_TRUE(written.modelPacks.empty());
  EXPECT_EQ(written.settings, (std::map<std::string, std::string>{{"echoCancel", "true"}}));
  EXPECT_EQ(written.app, DiagnosticsSnapshot::currentApp(bundle_));
  EXPECT_EQ(written.system, DiagnosticsSnapshot::currentSystem(process_));

  const std::string readme = entryData(kFolder + "/README.txt");
  EXPECT_EQ(readme, DiagnosticsBundle::readmeText);
  for (const auto& entry : unpacked()) {
    // 09:05:03 in DOS fields: seconds halved.
    EXPECT_EQ(entry.dosTime, (9 << 11) | (5 << 5) | 1) << entry.name;
    // DOS dates count years from 1980, so 2025 is stored as 45, above four bits for the month and
    // five for the day.
    EXPECT_EQ(entry.dosDate, ((2025 - 1980) << 9) | (3 << 5) | 7) << entry.name;
  }

  // The byte count in the message is the size of the finished archive, as in the report.
  EXPECT_EQ(log_.messages("persistence"),
            std::vector<std::string>{"diagnostics.exported entries=2 crashes=0 bytes=" + std::to_string(report.bytes)});
  // The file sink writes the same event as JSON with separate fields. The text searched for stops
  // before the byte count.
  EXPECT_NE(log_.file().find(R"("event":"diagnostics.exported","entries":2,"crashes":0,"bytes":)"), std::string::npos)
      << log_.file();

  // The skip comes after all other checks, so without unzip those have still run and only the
  // second opinion on the archive is missing.
  if (!testing::hasTool("unzip")) GTEST_SKIP() << "unzip is not installed (scripts/install-deps installs it)";
  const testing::Output test = testing::run("unzip -t " + testing::shellQuoted(archive().string()));
  EXPECT_EQ(test.status, 0) << test.text;
}

TEST_F(DiagnosticsBundleTest, TheTopFolderIsTheLocalTimeAndTheSnapshotTheInstantInUTC) {
  // Replaces the fixture's UTC for this test. Shanghai is eight hours ahead, so 09:05:03 becomes
  // 170503 in the folder name, while the snapshot keeps the UTC instant.
  ScopedTimeZone shanghai("Asia/Shanghai");
  const Report report = exportTo(options());
  EXPECT_EQ(report.entries.front(), "Vorn-diagnostics-2025-03-07-170503/snapshot.json");
  EXPECT_EQ(snapshot("Vorn-diagnostics-2025-03-07-170503").generatedAt, "2025-03-07T09:05:03.000Z");
}

TEST(DiagnosticsBundle, TheReadmeIsFifteenLinesWithoutAFinalLineFeed) {
  const std::string column(19, ' ');
  // Fills the text up to the 19 characters of the left column. The text must not be longer, as the
  // unsigned subtraction would wrap around; the longest here, "unified-log.jsonl", has 17 and gets
  // two spaces.
  auto padded = [&](std::string text) { return text + std::string(19 - text.size(), ' '); };
  const std::vector<std::string> expected = {
      "Vorn diagnostics bundle",
      std::string(23, '='),
      "",
      padded("snapshot.json") + "App version/build, macOS version, hardware model, installed model",
      column + "pack manifest versions, and which settings differ from defaults.",
      padded("logs/*.jsonl") + "Vorn's own rolling log (warnings and above plus key events).",
      column + "Metadata only: event names, counters, durations, short meeting IDs.",
      padded("crashes/*.ips") + "System crash reports for Vorn and vorn-mcp, verbatim.",
      column + "\"retired-\" prefix means the file came from DiagnosticReports/Retired.",
      padded("unified-log.jsonl") + "Best-effort slice of the unified log filtered to Vorn's subsystem,",
      column + "notice level and above, last 24 hours. Absent if unavailable.",
      "",
      "This bundle never contains recordings, transcripts, summaries, the database,",
      "or API keys. See snapshot.json -> skipped for anything that could",
      "not be collected.",
  };
  std::string joined;
  // The line feed goes before every line but the first, so none follows the last.
  for (std::size_t i = 0; i < expected.size(); ++i) joined += (i ? "\n" : "") + expected[i];
  EXPECT_EQ(DiagnosticsBundle::readmeText, joined);
}

TEST_F(DiagnosticsBundleTest, LogFilesGoInAsTheyAreAndUnreadableOnesAreSkipped) {
  const fs::path current = temp_.write("logs/vorn.jsonl", "{\"a\":1}\n");
  testing::setModified(current, utc(2025, 3, 6, 23, 59, 58));
  // The second log has the same file name in another folder. Entries are named after the file name
  // alone, so both become "logs/vorn.jsonl", and neither replaces the other.
  const fs::path again = temp_.write("elsewhere/vorn.jsonl", "second copy\n");
  // The middle path was never written. It costs one skipped line, and the log after it is still
  // packed.
  const Report report = exportTo(options({current, temp_ / "logs/vorn.1.jsonl", again}));

  EXPECT_EQ(report.entries, (std::vector<std::string>{kFolder + "/snapshot.json", kFolder + "/README.txt",
                                                       kFolder + "/logs/vorn.jsonl", kFolder + "/logs/vorn.jsonl"}));
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"logs/vorn.1.jsonl: unreadable",
                                                       "crashes/: no Vorn crash reports found",
                                                       "unified-log.jsonl: disabled"}));
  const auto entries = unpacked();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].data, "{\"a\":1}\n");
  // The entry carries the file's own modification time, not that of the export: 23:59:58 on 6
  // March, with 58 seconds stored as 29.
  EXPECT_EQ(entries[2].dosTime, (23 << 11) | (59 << 5) | 29);
  EXPECT_EQ(entries[2].dosDate, ((2025 - 1980) << 9) | (3 << 5) | 6);
  EXPECT_EQ(entries[3].data, "second copy\n");
  // Names here leave out the dated top folder, and a repeated name is listed as often as it was
  // packed.
  EXPECT_EQ(snapshot().contents, (std::vector<std::string>{"logs/vorn.jsonl", "logs/vorn.jsonl"}));
}

// The high-water mark of this process's resident memory, in bytes.
std::uint64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives this figure in units of 1024 bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

TEST_F(DiagnosticsBundleTest, ALogGoesInWholeAtAnySizeStreamedNotHeldInMemory) {
  // 200 MiB of log lines, each different, written a mebibyte at a time.
  const fs::path log = temp_ / "logs" / "vorn.jsonl";
  fs::create_directories(log.parent_path());
  {
    // The stream lives in a block of its own, so it is flushed and closed before the size of the
    // file is taken.
    std::ofstream out(log, std::ios::binary);
    std::string block;
    std::uint64_t line = 0;
    // The size is checked after whole blocks, so the log ends somewhat above 200 MiB. Later checks
    // therefore use the real size.
    while (static_cast<std::uint64_t>(out.tellp()) < (std::uint64_t{200} << 20)) {
      block.clear();
      while (block.size() < (1u << 20)) {
        block += R"({"ts":"2025-03-07T09:05:03.000Z","level":"info","event":"line)" + std::to_string(line) +
                 R"(","meeting":")" + std::to_string(line * 2654435761u % 1000003) + "\"}\n";
        ++line;
      }
      out << block;
    }
  }
  const std::uintmax_t logBytes = fs::file_size(log);

  // The mark never falls, so the difference below cannot be negative. It has to be taken before
  // the archive is unpacked, since unpacking loads the whole log into memory.
  const std::uint64_t before = peakResidentBytes();
  const Report report = exportTo(options({log}));
  const std::uint64_t grew = peakResidentBytes() - before;
  // The limit of 32 MiB is far below the 200 MiB of the log, so holding the file in memory would
  // show, while ordinary buffers have room.
  EXPECT_LT(grew, std::uint64_t{32} << 20) << "the log was held in memory";
  EXPECT_EQ(report.skipped.front(), "crashes/: no Vorn crash reports found") << "the log was not skipped";

  // Read back: the entry is the whole log, byte for byte, and much smaller packed.
  EXPECT_LT(fs::file_size(archive()), logBytes / 4);
  const std::string data = entryData(kFolder + "/logs/vorn.jsonl");
  EXPECT_EQ(data.size(), logBytes);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 200 MiB texts on a mismatch.
  EXPECT_TRUE(data == testing::readFile(log));
}

// A forbidden name ends the whole export, not just that entry. The acceptable log comes first in
// the list, yet neither the archive nor its folder exists afterwards, so the names have to be
// checked before any writing starts.
TEST_F(DiagnosticsBundleTest, ARefusedLogNameEndsTheExportBeforeAnythingIsWritten) {
  const fs::path database = temp_.write("library/vorn.sqlite", "SQLite format 3");
  try {
    exportTo(options({temp_.write("logs/vorn.jsonl", "x"), database}));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    // The failure carries the name that the entry would have had in the archive, not the path on
    // disk.
    EXPECT_EQ(failure, Failure(Failure::rejectedEntry{"logs/vorn.sqlite"}));
  }
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(archive().parent_path()));
  EXPECT_TRUE(log_.messages("persistence").empty());

  // The same file, unreadable, is only a skipped line.
  fs::remove(database);
  // A file that cannot be read never becomes an entry, so its forbidden name does not matter and
  // the export goes on.
  const Report report = exportTo(options({database}));
  EXPECT_EQ(report.skipped.front(), "logs/vorn.sqlite: unreadable");
  EXPECT_EQ(report.skipped.size(), 3u);
  EXPECT_EQ(report.entries.size(), 2u);
}

// Twelve places are filled from newest to oldest. The retired report of 20 February takes the
// first, and days 15 down to 5 take the other eleven, so days 4 to 1 are left out.
TEST_F(DiagnosticsBundleTest, TakesTheTwelveNewestCrashReportsOfVornsProcesses) {
  const fs::path reports = temp_.folder("DiagnosticReports");
  const fs::path retired = temp_.folder("DiagnosticReports/Retired");
  for (int day = 1; day <= 15; ++day) {
    const fs::path file = temp_.write("DiagnosticReports/Vorn-" + std::to_string(day) + ".ips",
                                      "report " + std::to_string(day));
    testing::setModified(file, utc(2025, 2, day, 12, 0, 0));
  }
  // Newer, but not reports of ours or too large.
  for (const char* name : {"vorn-1.ips", "Vorn-1.IPS"}) {
    testing::setModified(temp_.write(fs::path("DiagnosticReports") / name, "x"), utc(2025, 3, 1, 0, 0, 0));
  }
  // One byte more than 4 MiB. The file is newer than the reports that are taken, so if its size
  // were accepted it would come first.
  testing::setModified(temp_.write("DiagnosticReports/Vorn-big.ips", std::string(4194305, 'b')),
                       utc(2025, 3, 1, 0, 0, 0));
  testing::setModified(temp_.write("DiagnosticReports/Retired/VornMCP-9.ips", "retired report"),
                       utc(2025, 2, 20, 0, 0, 0));

  const Report report = exportTo(options({}, {reports, retired}));

  // A retired report gets the prefix "retired-" in the archive, which keeps it apart from a
  // current report of the same name.
  std::vector<std::string> expected = {kFolder + "/snapshot.json", kFolder + "/README.txt",
                                       kFolder + "/crashes/retired-VornMCP-9.ips"};
  for (int day = 15; day >= 5; --day) expected.push_back(kFolder + "/crashes/Vorn-" + std::to_string(day) + ".ips");
  EXPECT_EQ(report.entries, expected);
  EXPECT_EQ(report.crashReportCount, 12);
  // Reports dropped for their name, their size or the limit of twelve leave no line here.
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"logs/: no rolling sink files on disk",
                                                       "unified-log.jsonl: disabled"}));
  EXPECT_EQ(entryData(kFolder + "/crashes/retired-VornMCP-9.ips"), "retired report");
  EXPECT_EQ(entryData(kFolder + "/crashes/Vorn-15.ips"), "report 15");

  const DiagnosticsSnapshot written = snapshot();
  ASSERT_EQ(written.contents.size(), 12u);
  // As text, "Vorn-10" comes before "Vorn-5", and the capital V before the small r of "retired".
  // The report above keeps the order of packing instead.
  EXPECT_EQ(written.contents.front(), "crashes/Vorn-10.ips");  // sorted as text
  EXPECT_EQ(written.contents.back(), "crashes/retired-VornMCP-9.ips");
  // Fourteen entries are the twelve reports with the snapshot and the readme.
  EXPECT_EQ(log_.messages("persistence"), std::vector<std::string>{"diagnostics.exported entries=14 crashes=12 bytes=" +
                                                                   std::to_string(report.bytes)});
}

TEST_F(DiagnosticsBundleTest, AnUnreadableRetiredReportIsSkippedUnderItsOwnNameAndStillCounts) {
  const fs::path retired = temp_.folder("Retired");
  const fs::path unreadable = temp_.write("Retired/Vorn-gone.ips", "x");  // listed, never readable
  // Without any permission the file can still be found and its date and size read; only opening it
  // fails. It is therefore chosen first and skipped later.
  fs::permissions(unreadable, fs::perms::none);
  // On a thread where root, too, may read only what it is allowed to.
  Report report;
  // The thread is joined before the report is looked at, so the shared variable needs no lock. An
  // exception leaving this function would end the whole test program.
  std::thread([&] {
    testing::dropReadOverride();
    report = exportTo(options({}, {retired}));
  }).join();
  // The count is of the reports chosen, not of those packed, so it is 1 although the archive holds
  // just the snapshot and the readme.
  EXPECT_EQ(report.crashReportCount, 1);
  EXPECT_EQ(report.entries.size(), 2u);
  // The skipped line shows the plain file name, without the "retired-" prefix that a packed entry
  // would have.
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"logs/: no rolling sink files on disk",
                                                       "crashes/Vorn-gone.ips: unreadable",
                                                       "unified-log.jsonl: disabled"}));
}

// The system-log slice of an export, from a fake store.
class DiagnosticsBundleSliceTest : public DiagnosticsBundleTest {
 protected:
  // The entries differ in their message and time alone; the subsystem is the one that the export
  // is expected to ask the store for.
  SystemLogEntry entry(std::string message) const {
    return SystemLogEntry{SystemLogEntry::Kind::logMessage,
                          SystemLogEntry::Level::notice,
                          std::chrono::system_clock::now(),
                          "persistence",
                          "Vorn",
                          VornLog::subsystem(),
                          std::move(message)};
  }

  // Shared, so the test can change the entries and failures while the installed store is in use.
  // It is declared before its scope, which needs it.
  std::shared_ptr<FakeSystemLogStore> store_ = std::make_shared<FakeSystemLogStore>();
  ScopedSystemLogStore storeScope_{store_};
};

TEST_F(DiagnosticsBundleSliceTest, TheSliceComesLastAndItsAbsenceIsExplained) {
  store_->entries = {entry("saved /a"), entry("second")};
  const fs::path log = temp_.write("logs/vorn.jsonl", "x\n");
  const fs::path reports = temp_.folder("reports");
  temp_.write("reports/Vorn-1.ips", "r");
  const Report report = exportTo(options({log}, {reports}, true));

  EXPECT_EQ(report.entries, (std::vector<std::string>{kFolder + "/snapshot.json", kFolder + "/README.txt",
                                                       kFolder + "/logs/vorn.jsonl", kFolder + "/crashes/Vorn-1.ips",
                                                       kFolder + "/unified-log.jsonl"}));
  EXPECT_TRUE(report.skipped.empty());
  const std::string lines = entryData(kFolder + "/unified-log.jsonl");
  // The slash inside the message is written as `\/`, an escape that JSON allows.
  EXPECT_NE(lines.find(R"("message":"saved \/a")"), std::string::npos) << lines;
  // Each entry is one line closed by a line feed, the last one too, so two entries give two.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  // The snapshot sorts its list as text, while the report above lists logs before crash reports.
  EXPECT_EQ(snapshot().contents,
            (std::vector<std::string>{"crashes/Vorn-1.ips", "logs/vorn.jsonl", "unified-log.jsonl"}));
  ASSERT_EQ(store_->requests().size(), 1u);
  EXPECT_EQ(store_->requests()[0].first, VornLog::subsystem());

  struct Row {
    std::optional<FakeSystemLogStore::Failure> failure;
    const char* skipped;
  };
  const Row rows[] = {
      {std::nullopt, "unified-log.jsonl: no matching entries"},
      {FakeSystemLogStore::Failure{"D", 5}, "unified-log.jsonl: D#5"},
  };
  for (const Row& row : rows) {
    store_->entries.clear();
    // Assigned in each round, so the row without a failure also clears whatever was set before. An
    // empty store and a failing one both end in a skipped line, not in an exception.
    store_->enumerationFailure = row.failure;
    const Report without = exportTo(options({}, {}, true));
    EXPECT_EQ(without.skipped.back(), row.skipped);
    EXPECT_EQ(without.entries.size(), 2u);
  }
}

TEST_F(DiagnosticsBundleSliceTest, ATimeoutWithoutAWholeSecondValueDoesNotWait) {
  FakeClock clock;
  ScopedClock clockScope(clock);
  store_->entries = {entry("late")};
  // From here on the store does not answer, so the export can return only by giving up on it.
  store_->block();
  // NaN seconds: no wait at all, and a defined text for it.
  const Report report = exportTo(options({}, {}, true, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(report.skipped.back(), "unified-log.jsonl: timeout after 0s");
  EXPECT_EQ(report.entries.size(), 2u);
  // The blocked read is still pending after the export has returned. It is released and waited for
  // here, before the fixture takes the store away.
  store_->release();
  EXPECT_TRUE(Parking::waitUntilIdle());
}

// What another local user can arrange where the export looks: links to the user's key
// file and to /etc/passwd beside the logs and among the crash reports (in a crash folder
// every user may write, as /var/crash is), a "Retired" folder of their own, files of
// their own. None of it is packed; the user's own log and report are.
TEST_F(DiagnosticsBundleTest, PlantedLinksAndOtherUsersFilesAreNeverPacked) {
  const std::string secret = "sk-live-0123456789abcdef";
  const fs::path key = temp_.write("config/vorn/keychain/items.json", R"({"vorn":{"key":")" + secret + R"("}})");
  const std::string passwd = testing::readFile("/etc/passwd");
  // The text is searched for later by its first 20 characters; an empty one would be found in
  // every entry and make that check meaningless.
  ASSERT_FALSE(passwd.empty());

  const fs::path logs = temp_.folder("state/vorn/logs");
  temp_.write("state/vorn/logs/vorn.jsonl", "{\"event\":\"mine\"}\n");
  fs::create_symlink(key, logs / "planted.jsonl");
  fs::create_symlink("/etc/passwd", logs / "passwd.jsonl");

  // Open to every user and sticky, as /var/crash is; only root's such folder is walked,
  // so a test that does not run as root makes it the user's own instead.
  const fs::path crash = temp_.folder("var/crash");
  fs::permissions(crash, static_cast<fs::perms>(::geteuid() == 0 ? 01777 : 0755));
  testing::setModified(temp_.write("var/crash/Vorn-2026-01-01-000000.ips", "my report"), utc(2026, 1, 1, 0, 0, 0));
  fs::create_symlink(key, crash / "Vorn-2026-01-02-000000.ips");
  fs::create_symlink("/etc/passwd", crash / "VornMCP-2026-01-02-000000.ips");
  const fs::path retired = temp_.folder("var/crash/Retired");
  fs::create_symlink(key, retired / "Vorn-2026-01-01-000000.ips");

  // Given to another user where the test may (as root): their report, their log, and
  // their "Retired" folder holding a report that looks like the user's own.
  if (const std::optional<uid_t> other = testing::otherUser()) {
    ASSERT_TRUE(testing::giveTo(temp_.write("var/crash/Vorn-2026-01-03-000000.ips", "their report"), *other));
    ASSERT_TRUE(testing::giveTo(temp_.write("state/vorn/logs/theirs.jsonl", "their log"), *other));
    temp_.write("var/crash/Retired/Vorn-2026-01-04-000000.ips", "in their folder");
    // The folder changes hands after the report has been written into it. The report itself still
    // belongs to the user, so it is the owner of the folder that must keep it out.
    ASSERT_TRUE(testing::giveTo(retired, *other));
  }

  // The folder's own log is listed (beside the sink's files), nothing planted is.
  const auto listed = [](const fs::path& folder) {
    std::vector<std::string> names;
    // The default list also names the log sink's own files, which lie in another folder; those are
    // dropped here.
    for (const fs::path& url : DiagnosticsBundle::defaultLogURLs(folder)) {
      if (url.parent_path() == folder) names.push_back(url.filename().string());
    }
    return names;
  };
  EXPECT_EQ(listed(logs), std::vector<std::string>{"vorn.jsonl"});
  // Named to the export directly, the links are refused all the same.
  const Report report =
      exportTo(options({logs / "vorn.jsonl", logs / "planted.jsonl", logs / "passwd.jsonl"}, {crash, retired}));

  EXPECT_EQ(report.entries, (std::vector<std::string>{kFolder + "/snapshot.json", kFolder + "/README.txt",
                                                       kFolder + "/logs/vorn.jsonl",
                                                       kFolder + "/crashes/Vorn-2026-01-01-000000.ips"}));
  // Logs named in the options get a line each when they are refused, while links and foreign files
  // met in the crash folders are passed over without one.
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"logs/planted.jsonl: unreadable", "logs/passwd.jsonl: unreadable",
                                                       "unified-log.jsonl: disabled"}));
  EXPECT_EQ(report.crashReportCount, 1);
  // The raw bytes are searched as well as the unpacked data: compression could hide the text in
  // the one, and the other does not cover names and headers.
  const std::string archived = testing::readFile(archive());
  EXPECT_EQ(archived.find(secret), std::string::npos);
  for (const auto& entry : unpacked()) {
    EXPECT_EQ(entry.data.find(secret), std::string::npos) << entry.name;
    EXPECT_EQ(entry.data.find(passwd.substr(0, 20)), std::string::npos) << entry.name;
  }
  // The archive is the user's alone; the folder made for it is as their umask makes it.
  EXPECT_EQ(testing::modeOf(archive()), 0600u);
  // This mode is what a umask of 022 leaves of 0777, so the test expects to run with that umask.
  EXPECT_EQ(testing::modeOf(archive().parent_path()), 0755u);

  // A logs folder that group members may write is not walked, and its files are not taken.
  fs::permissions(logs, static_cast<fs::perms>(0775));
  EXPECT_TRUE(listed(logs).empty());
  // The folder's mode counts even for a file named directly, and the same log that was packed
  // above is now refused.
  EXPECT_EQ(exportTo(options({logs / "vorn.jsonl"})).skipped.front(), "logs/vorn.jsonl: unreadable");
}

TEST_F(DiagnosticsBundleTest, AnArchiveWriteFailureIsPassedOnAndNotLogged) {
  fs::create_directories(archive());  // a folder stands where the file should go
  // The error arrives as the file system raised it, not wrapped in the export's own failure type.
  // The success line is logged only once the archive has been written.
  EXPECT_THROW(exportTo(options()), fs::filesystem_error);
  EXPECT_TRUE(log_.messages("persistence").empty());
}

// Three names are allowed at the top, in exact case. Below "logs/" and "crashes/" a name must not
// be empty, contain ".." or end in a banned extension, whose case does not matter.
TEST(DiagnosticsManifest, AllowsOnlyItsFilesAndFoldersAndNoBannedExtension) {
  struct Row {
    const char* name;
    bool allowed;
  };
  // Some rows mark the edges. "logs/a..b" is refused although it leads to no parent folder, so two
  // dots anywhere are enough. "logs/a.wav.txt" passes because only the last extension counts.
  // "logs/.wav" is refused, although std::filesystem sees no extension in such a name.
  const Row rows[] = {
      {"README.txt", true},
      {"snapshot.json", true},
      {"unified-log.jsonl", true},
      {"logs/vorn.jsonl", true},
      {"logs/vorn.1.jsonl", true},
      {"crashes/retired-Vorn-2025-01-01-120000.ips", true},
      {"logs/notes", true},
      {"/etc/hosts", false},
      {"logs/", false},
      {"crashes/", false},
      {"crashes/a/../b.ips", false},
      {"logs/a..b", false},
      {"notes.txt", false},
      {"readme.txt", false},
      {"logsx/vorn.jsonl", false},
      {"logs/library.SQLITE", false},
      {"logs/library.sqlite-wal", false},
      {"logs/library.sqlite-shm", false},
      {"logs/take.caf", false},
      {"crashes/weights.safetensors", false},
      {"crashes/embedding.NPY", false},
      {"logs/a.db", false},
      {"logs/a.db/", false},
      {"logs/.wav", false},
      {"logs/a.wav.txt", true},
      {"logs/a.m4a", false},
      {"logs/a.mp3", false},
      {"logs/a.mp4", false},
      {"logs/a.aac", false},
      {"logs/a.FLAC", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(DiagnosticsManifest::isAllowed(row.name), row.allowed) << row.name;
}

TEST(DiagnosticsBundle, DefaultLogURLsAreTheSinkFilesAndTheFoldersJsonlFilesOnce) {
  TempFolder temp;
  testing::LogCapture log;  // file sink on, in its own folder
  const fs::path sinkFolder = VornLog::configuration().fileSinkDirectory;
  testing::writeFile(sinkFolder / "vorn.jsonl", "current\n");
  testing::writeFile(sinkFolder / "vorn.1.jsonl", "previous\n");
  testing::writeFile(sinkFolder / "archive.jsonl", "older\n");
  // This file and the next two must be left out: one is hidden, one has its extension in capitals,
  // and one ends in ".gz".
  testing::writeFile(sinkFolder / ".x.jsonl", "hidden\n");
  testing::writeFile(sinkFolder / "x.JSONL", "upper case\n");
  testing::writeFile(sinkFolder / "vorn.jsonl.gz", "compressed\n");

  // The added "." spells the sink's folder in another way, and its files must still be listed
  // once. They keep the sink's own spelling, while the archive, found by walking the folder, keeps
  // the one passed in.
  EXPECT_EQ(DiagnosticsBundle::defaultLogURLs(sinkFolder / "."),
            (std::vector<fs::path>{sinkFolder / "./archive.jsonl", sinkFolder / "vorn.1.jsonl", sinkFolder / "vorn.jsonl"}));
  // A folder that does not exist adds nothing and is no error; the sink's files are listed
  // regardless.
  EXPECT_EQ(DiagnosticsBundle::defaultLogURLs(temp / "missing"),
            (std::vector<fs::path>{sinkFolder / "vorn.1.jsonl", sinkFolder / "vorn.jsonl"}));
}

TEST(DiagnosticsBundle, SuggestedFilenameIsTheLocalSecondWhateverTheLocale) {
  ScopedTimeZone zone("Asia/Shanghai");
  // With this locale's calendar the year would read 2568, and its digits would be Thai, so a name
  // formatted by the locale would differ at once.
  FakeLocale thai("th_TH@calendar=buddhist;numbers=thai");
  ScopedLocale localeScope(thai);
  const Date instant = utc(2025, 3, 7, 9, 5, 3);
  EXPECT_EQ(DiagnosticsBundle::suggestedFilename(instant), "Vorn-diagnostics-2025-03-07-170503");
  // The fraction is cut off, not rounded: 3.999 seconds stay 03.
  EXPECT_EQ(DiagnosticsBundle::suggestedFilename(instant.addingSeconds(0.999)), "Vorn-diagnostics-2025-03-07-170503");
  // Sixteen hours UTC is midnight in Shanghai, so day, month and year all move on together.
  EXPECT_EQ(DiagnosticsBundle::suggestedFilename(utc(2025, 12, 31, 16, 0, 0)), "Vorn-diagnostics-2026-01-01-000000");
}

}  // namespace
}  // namespace vorn
