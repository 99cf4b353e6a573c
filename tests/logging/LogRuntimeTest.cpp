/*
 * Runs LogRuntime against a fake process and real files in a temporary folder, and checks where
 * each event ends up: log file, standard error or system log. Configuration comes from the host
 * kind and two environment variables, or is built by hand. Events then go through emit, whose flag
 * says whether the event may reach the file. Later tests change the configuration, purge or close
 * the file between events and look at what is on disk, and the last one does all of this while
 * other threads write.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "Infra/Logging/LogRuntime.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "LogTestSupport.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"

namespace vorn {
namespace {

using testing::readFile;
using testing::readLines;
using testing::StandardStreamCapture;
using testing::TempFolder;
using testing::writeFile;

// The time is the current one, so tests compare names, counts or mirrored text and not whole file
// lines. The single pair shows up as " n=1" in the message.
LogEvent event(LogLevel level, LogStaticText name, LogCategory category = LogCategory::mcp) {
  return LogEvent{Date::now(), level, category, std::nullopt, name, {{"n", 1}}};
}

// A process with its home, temporary folder and environment inside a temporary folder.
class LogRuntimeTest : public ::testing::Test {
 protected:
  // Only the paths are set here; neither folder is created. That lets tests take an existing
  // folder as proof that logging made it.
  LogRuntimeTest() {
    process.home = temp / "home";
    process.temporary = temp / "tmp";
  }

  std::filesystem::path logsRoot() const { return temp / "home" / ".local/state/vorn/logs"; }

  // The file sink is on and the mirror off. The default limit of 1 MiB is far above what the tests
  // with a handful of events write, so the file rotates only where a test passes a small limit.
  LogConfiguration fileConfiguration(const std::filesystem::path& folder, std::int64_t maxBytes = 1 << 20) {
    return LogConfiguration{LogHost::app, true, false, folder, maxBytes};
  }

  // Members are destroyed in reverse order: the scope goes first, then the process it refers to,
  // and the folder last. Tests change the process after the scope is set up, and the code under
  // test sees those changes.
  TempFolder temp;
  FakeProcessInfo process;
  ScopedProcessInfo processScope{process};
};

// An absent variable leaves the host's default: file for the application, mirror for the command
// line, neither for tests. A present one overrides it in both directions. The text "0" switches
// off, but "false", "no" and " 0" with its leading blank all switch on.
TEST_F(LogRuntimeTest, DefaultConfigurationFollowsTheHostAndTheEnvironment) {
  struct Row {
    LogHost host;
    std::optional<std::string> file;
    std::optional<std::string> mirror;
    bool fileSink;
    bool stderrMirror;
  };
  const Row rows[] = {
      {LogHost::app, {}, {}, true, false},        {LogHost::cli, {}, {}, false, true},
      {LogHost::tests, {}, {}, false, false},     {LogHost::app, "0", {}, false, false},
      {LogHost::app, "", {}, false, false},       {LogHost::app, "false", {}, true, false},
      {LogHost::cli, "1", "0", true, false},      {LogHost::cli, "yes", "", true, false},
      {LogHost::tests, " 0", "no", true, true},   {LogHost::tests, "1", "1", true, true},
  };
  for (const Row& row : rows) {
    // Without the reset, a variable set by an earlier row would still count in a row that wants it
    // absent.
    process.variables.clear();
    if (row.file) process.variables["VORN_LOG_FILE"] = *row.file;
    if (row.mirror) process.variables["VORN_LOG_STDERR"] = *row.mirror;
    const LogConfiguration config = LogConfiguration::defaultFor(row.host);
    const std::string name = std::string(rawValue(row.host)) + " file=" + row.file.value_or("<absent>") +
                             " mirror=" + row.mirror.value_or("<absent>");
    EXPECT_EQ(config.host, row.host) << name;
    EXPECT_EQ(config.fileSink, row.fileSink) << name;
    EXPECT_EQ(config.stderrMirror, row.stderrMirror) << name;
    EXPECT_EQ(config.fileSinkMaxBytes, 10'485'760) << name;
    // The folder is filled in even when the file sink is off. The purge test depends on a
    // configuration of that kind still having a folder to clean.
    EXPECT_EQ(config.fileSinkDirectory, row.host == LogHost::tests ? temp / "tmp" / "vorn-logs-tests" : logsRoot())
        << name;
  }
}

// Signs of a test run are looked at first, so "xctest" counts as tests even with the application's
// bundle. A name must end in PackageTests, which is why PackageTestsRunner does not match. The
// application needs both its process name and its bundle identifier; with one alone the answer is
// the command line.
TEST_F(LogRuntimeTest, HostDetectionRecognisesTestRunsThenTheApplication) {
  struct Row {
    const char* name;
    bool testMarker;
    std::optional<std::string> bundle;
    LogHost expected;
  };
  const Row rows[] = {
      {"LoggingPackageTests", false, {}, LogHost::tests},
      {"xctest", false, "app.vorn.Vorn", LogHost::tests},
      {"Suite.xctest", false, {}, LogHost::tests},
      {"vorn-mcp", true, {}, LogHost::tests},
      {"vorn-mcp", false, {}, LogHost::cli},
      {"Vorn", false, "app.vorn.Vorn", LogHost::app},
      {"Vorn", false, {}, LogHost::cli},
      {"Vorn", false, "org.example.other", LogHost::cli},
      {"Helper", false, "app.vorn.Vorn", LogHost::cli},
      {"PackageTestsRunner", false, {}, LogHost::cli},
  };
  for (const Row& row : rows) {
    process.name = row.name;
    process.bundle = row.bundle;
    process.variables.clear();
    if (row.testMarker) process.variables["XCTestConfigurationFilePath"] = "";
    EXPECT_EQ(detectedLogHost(), row.expected) << row.name << (row.testMarker ? " with marker" : "");
  }
}

// The mirror ignores both the level and the persist flag: the debug event passed with false is
// printed like the others. The flag set to true has no effect on disk, because this host has no
// file sink.
TEST_F(LogRuntimeTest, CommandLineHostMirrorsEveryEventToStandardErrorAndNothingToStandardOutput) {
  LogRuntime runtime(LogConfiguration::defaultFor(LogHost::cli), "app.vorn.Vorn");
  StandardStreamCapture capture(temp.path());
  runtime.emit(event(LogLevel::debug, "tools.listed"), false);
  runtime.emit(event(LogLevel::info, "request.read", LogCategory::persistence), true);
  runtime.emit(LogEvent{Date::now(), LogLevel::error, LogCategory::mcp, "1A2B3C4D", "gate.blocked", {{"ok", false}}},
               true);
  EXPECT_EQ(capture.output(), "");
  EXPECT_EQ(capture.error(),
            "[debug mcp] tools.listed n=1\n"
            "[info persistence] request.read n=1\n"
            "[error mcp] gate.blocked meeting=1A2B3C4D ok=false\n");
  EXPECT_FALSE(std::filesystem::exists(temp / "home" / ".local")) << "the command-line host writes no file";
}

TEST_F(LogRuntimeTest, FileSwitchFromTheEnvironmentDecidesWhetherAFileIsWritten) {
  struct Row {
    LogHost host;
    const char* value;
    bool writes;
  };
  const Row rows[] = {{LogHost::app, "0", false}, {LogHost::app, "", false}, {LogHost::app, "false", true},
                      {LogHost::tests, "1", true}, {LogHost::cli, "1", true}};
  for (const Row& row : rows) {
    // Clearing both folders first means that a file found at the end of the round was written by
    // this row.
    std::filesystem::remove_all(temp / "home");
    std::filesystem::remove_all(temp / "tmp");
    process.variables = {{"VORN_LOG_FILE", row.value}, {"VORN_LOG_STDERR", "0"}};
    LogRuntime runtime(LogConfiguration::defaultFor(row.host), "app.vorn.Vorn");
    runtime.emit(event(LogLevel::warning, "w"), true);
    const auto file = (row.host == LogHost::tests ? temp / "tmp" / "vorn-logs-tests" : logsRoot()) / "vorn.jsonl";
    EXPECT_EQ(std::filesystem::exists(file), row.writes) << rawValue(row.host) << " VORN_LOG_FILE=" << row.value;
  }
}

// The flag alone decides, not the severity: even a fault stays out of the file when it is false.
// The folder is made on the first persisted event, not when the runtime is constructed.
TEST_F(LogRuntimeTest, OnlyPersistedEventsMakeTheFolderAndReachTheFile) {
  const auto folder = temp / "logs";
  LogRuntime runtime(fileConfiguration(folder), "s");
  runtime.emit(event(LogLevel::info, "not.persisted"), false);
  runtime.emit(event(LogLevel::fault, "not.persisted.either"), false);
  EXPECT_FALSE(std::filesystem::exists(folder));
  runtime.emit(event(LogLevel::warning, "persisted"), true);
  const auto lines = readLines(folder / "vorn.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["event"], "persisted");
}

// A "more" line takes 90 bytes with its line feed, so about eleven fit into 1024 and the twelfth
// forces a rotation. Forty such events come to some 3.6 kB, nowhere near the new limit of 1 << 30,
// so a rotated file can only come from the old limit.
TEST_F(LogRuntimeTest, ReconfiguringKeepsASinkInTheSameFolderWithItsOldLimit) {
  const auto folder = temp / "logs";
  LogRuntime runtime(fileConfiguration(folder, 0), "s");  // 0 becomes 1024
  runtime.emit(event(LogLevel::warning, "first"), true);
  runtime.configure(fileConfiguration(folder, 1 << 30));
  for (int i = 0; i < 40 && !std::filesystem::exists(folder / "vorn.1.jsonl"); ++i) {
    runtime.emit(event(LogLevel::warning, "more"), true);
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "vorn.1.jsonl")) << "the 1024-byte limit is still in force";
  // Rotation happens before a line would pass the limit, so the finished file never exceeds it.
  EXPECT_LE(std::filesystem::file_size(folder / "vorn.1.jsonl"), 1024u);
}

// The first file keeps its single line and is neither moved nor deleted. After the change sinkURLs
// looks only in the new folder.
TEST_F(LogRuntimeTest, ReconfiguringWithAnotherFolderMovesTheFile) {
  const auto first = temp / "first";
  const auto second = temp / "second";
  LogRuntime runtime(fileConfiguration(first), "s");
  runtime.emit(event(LogLevel::warning, "one"), true);
  runtime.configure(fileConfiguration(second));
  EXPECT_FALSE(std::filesystem::exists(second)) << "the new sink opens on the next persisted event";
  runtime.emit(event(LogLevel::warning, "two"), true);
  EXPECT_EQ(readLines(first / "vorn.jsonl").size(), 1u);
  EXPECT_EQ(readLines(second / "vorn.jsonl").size(), 1u);
  EXPECT_EQ(runtime.sinkURLs(), (std::vector<std::filesystem::path>{second / "vorn.jsonl"}));
}

// The current file is listed before the rotated one. Forty lines of 88 bytes fill the 1024-byte
// limit more than once, yet only two files are listed.
TEST_F(LogRuntimeTest, SinkURLsListExistingFilesOnlyWhileTheFileSinkIsOn) {
  const auto folder = temp / "logs";
  LogRuntime runtime(fileConfiguration(folder, 1024), "s");
  EXPECT_TRUE(runtime.sinkURLs().empty());
  for (int i = 0; i < 40; ++i) runtime.emit(event(LogLevel::error, "fill"), true);
  EXPECT_EQ(runtime.sinkURLs(), (std::vector<std::filesystem::path>{folder / "vorn.jsonl", folder / "vorn.1.jsonl"}));
  LogConfiguration off = fileConfiguration(folder, 1024);
  off.fileSink = false;
  runtime.configure(off);
  EXPECT_TRUE(runtime.sinkURLs().empty());
  EXPECT_TRUE(std::filesystem::exists(folder / "vorn.jsonl")) << "switching off deletes nothing";
  runtime.emit(event(LogLevel::error, "dropped"), true);
  EXPECT_EQ(readLines(folder / "vorn.jsonl").back().find("dropped"), std::string::npos);
}

TEST_F(LogRuntimeTest, PurgeDeletesBothFilesWithOrWithoutASink) {
  const auto folder = temp / "logs";
  std::filesystem::create_directories(folder);
  writeFile(folder / "vorn.jsonl", "{}\n");
  writeFile(folder / "vorn.1.jsonl", "{}\n");
  // This host's default has the file sink off, so the first purge has no sink to ask and must find
  // the files through the configured folder.
  LogConfiguration cli = LogConfiguration::defaultFor(LogHost::cli);
  cli.fileSinkDirectory = folder;
  LogRuntime runtime(cli, "s");
  runtime.purge();
  EXPECT_FALSE(std::filesystem::exists(folder / "vorn.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(folder / "vorn.1.jsonl"));
  runtime.purge();  // missing files are no failure

  runtime.configure(fileConfiguration(folder));
  runtime.emit(event(LogLevel::error, "e"), true);
  runtime.purge();
  EXPECT_FALSE(std::filesystem::exists(folder / "vorn.jsonl"));
  // The sink had the file in use when it was purged. On POSIX a deleted file that is still open
  // keeps taking writes without a name, so finding one line here shows that the sink opened a new
  // file.
  runtime.emit(event(LogLevel::error, "after"), true);
  EXPECT_EQ(readLines(folder / "vorn.jsonl").size(), 1u) << "the sink stays installed after a purge";
}

// Opening the file again must append; truncating it would leave one line instead of two.
TEST_F(LogRuntimeTest, ClosingTheFileKeepsTheSinkAndTheNextEventAppends) {
  const auto folder = temp / "logs";
  LogRuntime runtime(fileConfiguration(folder), "s");
  runtime.emit(event(LogLevel::error, "before"), true);
  runtime.closeFileSink();
  runtime.emit(event(LogLevel::error, "after"), true);
  EXPECT_EQ(readLines(folder / "vorn.jsonl").size(), 2u);
}

// No folder can be made where a regular file already stands, so the file sink cannot open. The
// failure must neither throw out of emit nor hold back the mirror.
TEST_F(LogRuntimeTest, ALogFolderThatIsAFileLeavesLoggingSilentAndTheProgramUnharmed) {
  writeFile(temp / "logs", "a regular file");
  LogConfiguration config = fileConfiguration(temp / "logs", 1024);
  config.stderrMirror = true;
  LogRuntime runtime(config, "s");
  StandardStreamCapture capture(temp.path());
  for (int i = 0; i < 50; ++i) runtime.emit(event(LogLevel::fault, "still.logging"), true);
  EXPECT_EQ(readFile(temp / "logs"), "a regular file");
  EXPECT_TRUE(runtime.sinkURLs().empty());
  // The name must match the one StandardStreamCapture gives its error file in the same folder.
  EXPECT_EQ(readLines(temp / "captured-stderr").size(), 50u) << "the mirror carries on";
  EXPECT_EQ(capture.output(), "");
}

// The channel joins the subsystem given to the constructor with the category's raw value. Notice
// maps to the default type, and warning shares the error type with error. Six levels go in and
// five messages come out. The file sink, the mirror and the persist flag are all off, so none of
// them is needed for the system log.
TEST_F(LogRuntimeTest, SystemLogGetsOneChannelPerCategoryAndTheMappedType) {
  FakeSystemLog systemLog;
  systemLog.enabled.erase(SystemLogType::debug);
  ScopedSystemLog scope(systemLog);
  LogRuntime runtime(LogConfiguration{LogHost::tests, false, false, temp / "logs", 1024}, "app.vorn.Vorn");
  const LogLevel levels[] = {LogLevel::debug, LogLevel::info,  LogLevel::notice,
                             LogLevel::warning, LogLevel::error, LogLevel::fault};
  for (LogLevel level : levels) runtime.emit(event(level, "e", LogCategory::voiceprint), false);
  using Type = SystemLogType;
  const SystemLogChannel channel{"app.vorn.Vorn", "voiceprint"};
  const std::vector<FakeSystemLog::Message> expected = {
      {channel, Type::info, "e n=1"},  {channel, Type::defaultType, "e n=1"}, {channel, Type::error, "e n=1"},
      {channel, Type::error, "e n=1"}, {channel, Type::fault, "e n=1"},
  };
  EXPECT_EQ(systemLog.messages(), expected) << "debug is disabled, so it is not sent";
  EXPECT_FALSE(std::filesystem::exists(temp / "logs"));
}

// Odd rounds select folder a and even rounds b, and the small limit makes rotation happen
// alongside the switches, purges and closes. The test fixes no line count, because purges delete
// lines at unpredictable moments; what it requires is that every line left is complete JSON.
TEST_F(LogRuntimeTest, ConcurrentEventsAndReconfigurationsKeepEveryLineWhole) {
  const auto a = temp / "a";
  const auto b = temp / "b";
  LogRuntime runtime(fileConfiguration(a, 2048), "s");
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&] {
      while (!done.load()) {
        runtime.emit(event(LogLevel::warning, "burst"), true);
        (void)runtime.sinkURLs();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    runtime.configure(fileConfiguration(i % 2 ? a : b, 2048));
    if (i % 50 == 0) runtime.purge();
    if (i % 7 == 0) runtime.closeFileSink();
  }
  // The writers loop until they see this flag, so setting it after the joins would hang. The joins
  // must also come before the files are read and before the locals captured by reference go away.
  done = true;
  for (std::thread& writer : writers) writer.join();
  for (const auto& folder : {a, b}) {
    for (const auto& name : {"vorn.jsonl", "vorn.1.jsonl"}) {
      // Depending on timing, a purge or a missing rotation can leave any of the four files absent.
      if (!std::filesystem::exists(folder / name)) continue;
      for (const std::string& line : readLines(folder / name)) {
        // With the last argument false, the parser returns a discarded value for malformed text
        // instead of throwing, so the failure can show the line.
        ASSERT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
