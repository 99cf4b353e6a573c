/*
 * Runs the log sink against real files in a temporary folder. Lines are appended to the current
 * file until the next one would pass the byte limit; then that file becomes the rotated one,
 * replacing its predecessor, and a new current file is started. The tests look at contents and
 * sizes on disk, so they cover the byte counting as well as the writing. Failure tests put an
 * obstacle in place before the first write, because constructing a sink does not touch the disk. A
 * sink that fails to open or write turns degraded and drops lines until it is purged.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "Infra/Logging/RollingFileLogSink.hpp"
#include "LogTestSupport.hpp"

namespace vorn {
namespace {

using testing::readFile;
using testing::readLines;
using testing::TempFolder;
using testing::writeFile;

// A line of exactly `bytes` bytes, its line feed included.
std::string lineOfSize(std::size_t bytes, char fill = 'x') { return std::string(bytes - 1, fill); }

// The date is fixed, so two calls with the same number give the same JSON line, and a test can
// compute the text it expects to find in the file.
LogEvent sampleEvent(std::int64_t n) {
  return LogEvent{Date::fromSecondsSince1970(1772600532.25), LogLevel::warning, LogCategory::capture, "1A2B3C4D",
                  "segment.written", {{"index", LogValue::count(n)}, {"ok", true}}};
}

class RollingFileLogSinkTest : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in order of declaration.
  // The folder itself is not created, so each test can leave it missing, create it or put a file
  // in its place.
  TempFolder temp;
  std::filesystem::path folder = temp / "Logs";
  std::filesystem::path current = folder / "vorn.jsonl";
  std::filesystem::path rotated = folder / "vorn.1.jsonl";
};

TEST_F(RollingFileLogSinkTest, FirstWriteCreatesTheFolderAndAppendsOneLine) {
  RollingFileLogSink sink(temp / "a" / "b", 4096);
  EXPECT_FALSE(std::filesystem::exists(temp / "a")) << "making a sink touches nothing";
  sink.write(sampleEvent(1));
  EXPECT_EQ(readFile(temp / "a" / "b" / "vorn.jsonl"), sampleEvent(1).jsonLine() + "\n");
  EXPECT_EQ(sink.currentURL(), temp / "a" / "b" / "vorn.jsonl");
  EXPECT_EQ(sink.rotatedURL(), temp / "a" / "b" / "vorn.1.jsonl");
}

TEST_F(RollingFileLogSinkTest, AppendsToTheFileOfAnEarlierRun) {
  std::filesystem::create_directories(folder);
  writeFile(current, "earlier\n");
  RollingFileLogSink sink(folder, 4096);
  sink.writeLine("later");
  EXPECT_EQ(readFile(current), "earlier\nlater\n");
}

TEST_F(RollingFileLogSinkTest, LimitIsNeverBelow1024) {
  struct Row {
    std::int64_t requested;
    std::int64_t kept;
  };
  // Covers both sides of the floor: 500 is raised to 1024, 1024 is kept, and 1025 is the first
  // value above the floor that passes unchanged.
  const Row rows[] = {{-5, 1024}, {0, 1024}, {500, 1024}, {1024, 1024}, {1025, 1025},
                      {RollingFileLogSink::defaultMaxBytes, 10'485'760}};
  for (const Row& row : rows) EXPECT_EQ(RollingFileLogSink(folder, row.requested).maxBytes(), row.kept) << row.requested;
}

TEST_F(RollingFileLogSinkTest, ALineThatWouldPassTheLimitRotatesFirst) {
  std::filesystem::create_directories(folder);
  // 10,485,700 bytes on disk plus 100 new ones make 10,485,800, which is 40 over the limit of
  // 10,485,760. The old file must therefore move away whole before the new line is written.
  const std::string old(10'485'700, 'o');
  writeFile(current, old);
  RollingFileLogSink sink(folder, RollingFileLogSink::defaultMaxBytes);
  sink.writeLine(lineOfSize(100));
  EXPECT_EQ(std::filesystem::file_size(rotated), old.size());
  EXPECT_EQ(readFile(current), lineOfSize(100) + "\n");
}

TEST_F(RollingFileLogSinkTest, ALineThatExactlyReachesTheLimitStays) {
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine(lineOfSize(1000));
  // 1000 + 24 is exactly 1024, and reaching the limit is allowed. The two bytes of the next line
  // would make 1026, so that one rotates.
  sink.writeLine(lineOfSize(24, 'y'));
  EXPECT_EQ(std::filesystem::file_size(current), 1024u);
  EXPECT_FALSE(std::filesystem::exists(rotated));
  sink.writeLine(lineOfSize(2, 'z'));
  EXPECT_EQ(std::filesystem::file_size(rotated), 1024u);
  EXPECT_EQ(readFile(current), "z\n");
}

// A line is never split. With nothing in the file yet, rotating would gain no room, so all 2000
// bytes go in, and the next line, however short, finds the file over the limit and rotates it.
TEST_F(RollingFileLogSinkTest, ALineLongerThanTheLimitIsWrittenWholeIntoAnEmptyFile) {
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine(lineOfSize(2000));
  EXPECT_EQ(std::filesystem::file_size(current), 2000u);
  sink.writeLine("next");
  EXPECT_EQ(std::filesystem::file_size(rotated), 2000u);
  EXPECT_EQ(readFile(current), "next\n");
}

TEST_F(RollingFileLogSinkTest, ReopeningAfterCloseCountsTheFileSize) {
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine(lineOfSize(1000));
  sink.close();
  sink.writeLine(lineOfSize(10, 'a'));
  EXPECT_EQ(std::filesystem::file_size(current), 1010u) << "reopened and appended at the end";
  sink.close();
  // 1010 bytes are already there, so 100 more would make 1110 and pass 1024. A counter that
  // started again from zero on reopening would append here and let the file outgrow the limit.
  sink.writeLine(lineOfSize(100, 'b'));
  EXPECT_EQ(std::filesystem::file_size(rotated), 1010u) << "the size on reopening counts towards the limit";
  EXPECT_EQ(readFile(current), lineOfSize(100, 'b') + "\n");
}

TEST_F(RollingFileLogSinkTest, AFolderThatIsAFileDegradesUntilPurged) {
  writeFile(folder, "not a folder");
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine("first");
  EXPECT_TRUE(sink.isDegraded());
  // Removing the obstacle is not enough. A degraded sink does not try the disk again on later
  // writes, so the folder stays missing until purge clears the state.
  std::filesystem::remove(folder);
  sink.writeLine("dropped, not retried");
  EXPECT_FALSE(std::filesystem::exists(folder));
  sink.close();
  EXPECT_TRUE(sink.isDegraded()) << "closing leaves degraded mode";
  sink.purge();
  EXPECT_FALSE(sink.isDegraded());
  sink.writeLine("after purge");
  EXPECT_EQ(readFile(current), "after purge\n");
}

TEST_F(RollingFileLogSinkTest, AFIFOInTheFilesPlaceDegradesAtOnceInsteadOfWaiting) {
  // Opening a FIFO for writing waits for a reader, under the sink's lock: every thread
  // that logs would stop with it.
  std::filesystem::create_directories(folder);
  // An assertion rather than an expectation: without the FIFO the sink would simply create a
  // regular file, and the test would say nothing about blocking. No reader is ever attached.
  ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine("dropped");
  EXPECT_TRUE(sink.isDegraded());
  EXPECT_EQ(std::filesystem::status(current).type(), std::filesystem::file_type::fifo);
}

TEST_F(RollingFileLogSinkTest, AFailedWriteDegradesTheSink) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_directories(folder);
  // The device can be opened normally and refuses only the data, so this reaches the failure of
  // the write itself and not that of the open.
  std::filesystem::create_symlink("/dev/full", current);  // every write fails: no space
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine("lost");
  EXPECT_TRUE(sink.isDegraded());
}

TEST_F(RollingFileLogSinkTest, ARotationThatCannotMoveTheFileDiscardsIt) {
  std::filesystem::create_directories(rotated / "blocker");  // the move target is a non-empty folder
  RollingFileLogSink sink(folder, 1024);
  sink.writeLine(lineOfSize(1000));
  // 1000 + 100 passes 1024, and a file cannot be renamed over a folder. The older 1000 bytes are
  // given up so that the newest line is kept and the sink goes on working.
  sink.writeLine(lineOfSize(100, 'n'));
  EXPECT_FALSE(sink.isDegraded());
  EXPECT_EQ(readFile(current), lineOfSize(100, 'n') + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(rotated / "blocker"));
}

TEST_F(RollingFileLogSinkTest, PurgeDeletesBothFilesAndSizeOnDiskCountsThem) {
  RollingFileLogSink sink(folder, 1024);
  EXPECT_EQ(sink.sizeOnDisk(), 0);
  sink.writeLine(lineOfSize(1000));
  // 1000 + 50 passes the limit, so each file now holds one line and the total of 1050 needs both
  // of them.
  sink.writeLine(lineOfSize(50));
  EXPECT_EQ(sink.sizeOnDisk(), 1050);
  sink.purge();
  EXPECT_FALSE(std::filesystem::exists(current));
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(sink.sizeOnDisk(), 0);
  sink.purge();  // nothing left to delete: no harm
  // The sink has to open a new file after a purge. Writes through a descriptor of the deleted file
  // would still succeed on Linux, but no path would lead to them.
  sink.writeLine("again");
  EXPECT_EQ(readFile(current), "again\n");
}

TEST_F(RollingFileLogSinkTest, ABurstFromManyThreadsLeavesTwoFilesOfWholeLines) {
  RollingFileLogSink sink(folder, 1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the threads run. The sink is
    // shared by reference, so its own locking is what keeps the lines whole.
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 250; ++i) sink.write(sampleEvent(t * 1000 + i));
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared; the
  // digit 1 sorts before the letter j.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vorn.1.jsonl", "vorn.jsonl"}));
  for (const auto& file : {current, rotated}) {
    const std::string content = readFile(file);
    EXPECT_LE(content.size(), 1024u) << file;
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n') << file;
    for (const std::string& line : readLines(file)) {
      // With exceptions off, a torn line yields a discarded value, and the failure can then print
      // the line itself.
      nlohmann::json parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_FALSE(parsed.is_discarded()) << line;
      EXPECT_EQ(parsed["event"], "segment.written");
    }
  }
}

}  // namespace
}  // namespace vorn
