/*
 * Follows the log command's attribution lines and checks which bundle identifiers the monitor
 * reports as capturing the screen. The line reader is checked by itself first, then the monitor
 * over a fake launcher whose output is emitted by hand, then over a real child process fed through
 * a FIFO. A question to the monitor is what starts or restarts the command, so output can follow
 * only after one. Two clocks matter: one dates a line on arrival, the other comes with the
 * question and decides what has expired. No value means nothing is known; an empty list means
 * nothing is captured.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Engines/Detection/ControlCenterAttributionMonitor.hpp"
#include "Platform/Fake/FakeChildProcessLauncher.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using Monitor = ControlCenterAttributionMonitor;
using List = std::optional<std::vector<std::string>>;
using Strings = std::vector<std::string>;

// Has square brackets of its own, so the list has to be looked for behind the marker text and not
// at the first bracket in the line.
constexpr std::string_view kPrefix = "2026-03-01 10:00:00.000 Df ControlCenter[512:1a2b] [com.apple.controlcenter:sensor-indicators] ";

// Ends with a line break because the monitor reads a line only once it is complete.
std::string attributionLine(std::string_view list) {
  std::string line(kPrefix);
  line += "Active attributions changed to ";
  line += list;
  line += '\n';
  return line;
}

TEST(ControlCenterAttributionMonitorTest, ScreenCaptureBundlesFromOneLine) {
  struct Row {
    const char* row;
    std::string line;
    List expected;
  };
  // Only items starting with scr: count, and the rest of such an item is the identifier. The third
  // row drops cam:x, merges the two us.zoom.xos and sorts, giving com.b, us.zoom.xos. A line with
  // the marker but no usable item gives an empty list; a line without it gives no list, so that it
  // cannot be mistaken for news that capturing stopped.
  const Row rows[] = {
      {"screen and microphone of one app", attributionLine(R"(["scr:com.google.Chrome", "mic:com.google.Chrome"])"),
       Strings{"com.google.Chrome"}},
      {"empty list", attributionLine("[]"), Strings{}},
      {"sorted, duplicates once", attributionLine(R"(["scr:us.zoom.xos","scr:com.b","scr:us.zoom.xos","cam:x"])"),
       (Strings{"com.b", "us.zoom.xos"})},
      {"bare prefix, or one followed by blanks", attributionLine("[\"scr:\", \"scr:   \", \"scr:\t\"]"), Strings{}},
      {"blanks around an item are trimmed", attributionLine("[ \"  scr:com.x\t\" ]"), Strings{"com.x"}},
      {"unquoted items", attributionLine("[scr:com.a, mic:com.b]"), Strings{"com.a"}},
      {"no marker (the command's header)", "Filtering the log data using \"subsystem == ...\"", std::nullopt},
      {"marker without its trailing space", "attributions changed to[\"scr:x\"]", std::nullopt},
      {"marker in another case", "Attributions Changed To [\"scr:x\"]", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(Monitor::screenCaptureBundles(row.line), row.expected) << row.row;
}

// The wall clock the monitor reads when a line arrives, set by the test.
class TestWallClock {
 public:
  void set(double seconds) {
    // With a real child process the clock can be read on another thread than the one driving the
    // test, hence the lock.
    std::lock_guard lock(mutex_);
    now_ = Date{seconds};
  }
  std::function<Date()> reader() {
    // Holds a pointer to this clock, which therefore has to outlive the monitor using it.
    return [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
  }

 private:
  std::mutex mutex_;
  // Matches the first question at 1000, so tests that never set the clock date their lines there.
  Date now_{1000};
};

// The monitor over a fake launcher.
class AttributionMonitorFakeTest : public ::testing::Test {
 protected:
  Monitor::Options options() {
    Monitor::Options o;
    o.wallClock = wall.reader();
    return o;
  }
  void setWall(double seconds) { wall.set(seconds); }
  std::shared_ptr<FakeChildProcessLauncher::Child> child(std::size_t i) { return launcher.children().at(i); }

  FakeChildProcessLauncher launcher;
  ScopedChildProcessLauncher scope{launcher};
  TestWallClock wall;
};

TEST_F(AttributionMonitorFakeTest, StartsTheLogCommandOnceAndKnowsNothingBeforeAMatchingLine) {
  Monitor monitor(3, options());
  EXPECT_EQ(launcher.attempts(), 0) << "nothing starts before the first question";
  EXPECT_EQ(monitor.current(Date{1000}), std::nullopt);
  EXPECT_EQ(monitor.current(Date{1001}), std::nullopt);
  ASSERT_EQ(launcher.attempts(), 1);
  EXPECT_EQ(child(0)->spec().executable, "/usr/bin/log");
  EXPECT_EQ(child(0)->spec().arguments,
            (Strings{"stream", "--style", "compact", "--predicate",
                     "subsystem == \"com.apple.controlcenter\" && category == \"sensor-indicators\" && eventMessage "
                     "CONTAINS \"attributions changed to\""}));
  child(0)->emit("Filtering the log data using ...\n");
  EXPECT_EQ(monitor.current(Date{1002}), std::nullopt) << "the header matches nothing";
}

TEST_F(AttributionMonitorFakeTest, KeepsADroppedIdentifierForTheRemovalDelayThenAnswersAnEmptyList) {
  Monitor monitor(3, options());
  monitor.current(Date{1000});
  setWall(1000);
  child(0)->emit(attributionLine(R"(["scr:com.google.Chrome","mic:com.google.Chrome"])"));
  EXPECT_EQ(monitor.current(Date{1000}), Strings{"com.google.Chrome"});
  setWall(1001);
  child(0)->emit(attributionLine("[]"));
  // The delay counts from the last line that listed the identifier, at 1000, not from the empty
  // list at 1001: it runs out after 1003, where counting from 1001 would give 1004.
  EXPECT_EQ(monitor.current(Date{1002}), Strings{"com.google.Chrome"});
  EXPECT_EQ(monitor.current(Date{1003}), Strings{"com.google.Chrome"}) << "exactly the delay old stays";
  EXPECT_EQ(monitor.current(Date{1003.001}), Strings{}) << "an empty list, not nothing";
  // A listed identifier stays however old its line is.
  setWall(1010);
  child(0)->emit(attributionLine(R"(["scr:us.zoom.xos"])"));
  EXPECT_EQ(monitor.current(Date{5000}), Strings{"us.zoom.xos"});
}

TEST_F(AttributionMonitorFakeTest, JoinsALineSplitAcrossReadsAndDropsLinesThatAreNotText) {
  Monitor monitor(3, options());
  monitor.current(Date{1000});
  const std::string line = attributionLine(R"(["scr:com.google.Chrome"])");
  // Cuts inside google, so neither piece holds the whole identifier and reading one alone could
  // not give it.
  const std::size_t cut = line.find("goo") + 2;
  child(0)->emit(line.substr(0, cut));
  EXPECT_EQ(monitor.current(Date{1000}), std::nullopt) << "half a line is not read";
  child(0)->emit(line.substr(cut));
  EXPECT_EQ(monitor.current(Date{1000}), Strings{"com.google.Chrome"}) << "read once, whole";

  child(0)->emit(std::string(kPrefix) + "attributions changed to [\"scr:\xff\xfe\"]\n");
  EXPECT_EQ(monitor.current(Date{1000}), Strings{"com.google.Chrome"}) << "not UTF-8: dropped";

  // A line of a megabyte, delivered in small pieces, is one line.
  std::string big = attributionLine("[\"scr:com.big\", \"" + std::string(1 << 20, 'x') + "\"]");
  for (std::size_t i = 0; i < big.size(); i += 4096) child(0)->emit(big.substr(i, 4096));
  // Chrome is gone from this list but was last listed at 1000, the time the clock still shows, so
  // the removal delay keeps it beside the new one.
  EXPECT_EQ(monitor.current(Date{1000}), (Strings{"com.big", "com.google.Chrome"}));
  // A megabyte of zero bytes and a real line arrive in one piece. The real one has to be read all
  // the same: com.big would otherwise still count as listed at 1010.
  child(0)->emit(std::string(1 << 20, '\0') + "\n" + attributionLine("[]"));
  EXPECT_EQ(monitor.current(Date{1010}), Strings{});
}

TEST_F(AttributionMonitorFakeTest, RelaunchesAnEndedCommandOnlyAfterTheBackOffWithAClearedState) {
  Monitor monitor(3, options());
  monitor.current(Date{1000});
  child(0)->emit(attributionLine(R"(["scr:us.zoom.xos"])"));
  child(0)->exit(0);
  EXPECT_EQ(monitor.current(Date{1001}), Strings{"us.zoom.xos"}) << "answers stay until the next launch";
  // The 30 s run from the launch at 1000 and not from the exit, so 1029.999 is still too early and
  // 1030 is not.
  EXPECT_EQ(monitor.current(Date{1029.999}), Strings{"us.zoom.xos"});
  EXPECT_EQ(launcher.attempts(), 1);
  EXPECT_EQ(monitor.current(Date{1030}), std::nullopt) << "relaunched from a cleared state";
  ASSERT_EQ(launcher.attempts(), 2);
  EXPECT_TRUE(child(0)->wasReleased());
  // Output the old command wrote late changes nothing.
  child(1)->emit(attributionLine(R"(["scr:com.tencent.meeting"])"));
  EXPECT_EQ(monitor.current(Date{1031}), Strings{"com.tencent.meeting"});
}

TEST_F(AttributionMonitorFakeTest, ACommandThatCannotStartLeavesTheMonitorKnowingNothing) {
  launcher.failWith = ENOENT;
  Monitor monitor(3, options());
  // Failed launches count as attempts and start the same 30 s wait, so a system without the
  // command does not see a new launch at each question.
  EXPECT_EQ(monitor.current(Date{1000}), std::nullopt);
  EXPECT_EQ(monitor.current(Date{1029}), std::nullopt);
  EXPECT_EQ(launcher.attempts(), 1);
  EXPECT_EQ(monitor.current(Date{1030}), std::nullopt);
  EXPECT_EQ(launcher.attempts(), 2);
}

TEST_F(AttributionMonitorFakeTest, ReleasingTheMonitorTerminatesTheCommand) {
  auto monitor = std::make_unique<Monitor>(3, options());
  monitor->current(Date{1000});
  // Keeps the fake child alive so it can be examined once the monitor is gone.
  const auto running = child(0);
  monitor.reset();
  EXPECT_TRUE(running->wasTerminated());
  running->emit(attributionLine(R"(["scr:x"])"));  // reaches nobody
}

// The real child-process layer against a stand-in for the log command: a script that
// copies a FIFO to its standard output, so the test decides exactly which bytes arrive in
// which write, and ends the command by closing the FIFO.
class AttributionMonitorScriptTest : public ::testing::Test {
 protected:
  // Passes every launch to the system's launcher and tells the test when the monitor has
  // taken each piece of output and when the child has ended.
  class ObservingLauncher final : public ChildProcessLauncher {
   public:
    explicit ObservingLauncher(AttributionMonitorScriptTest& test) : test_(test) {}
    std::unique_ptr<ChildProcess> launch(ChildProcessSpec spec) const override {
      auto onOutput = std::move(spec.onOutput);
      // Calls the monitor's handler before counting, so once the count reaches a target those
      // bytes have been through the monitor. The lock is taken only afterwards and is not held
      // while the monitor's own code runs.
      spec.onOutput = [this, onOutput](std::string_view bytes) {
        if (onOutput) onOutput(bytes);
        std::lock_guard lock(test_.mutex);
        test_.bytesTaken += bytes.size();
        test_.changed.notify_all();
      };
      spec.onExit = [this](const ChildProcessExit&) {
        std::lock_guard lock(test_.mutex);
        ++test_.exits;
        test_.changed.notify_all();
      };
      return ChildProcessLauncher::system().launch(std::move(spec));
    }

   private:
    AttributionMonitorScriptTest& test_;
  };

  AttributionMonitorScriptTest() {
    // exec turns the shell into cat, so the launched process itself ends when the FIFO reaches its
    // end.
    script = temp.write("log-stand-in", "#!/bin/sh\nexec cat \"$1\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    fifo = temp / "messages";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  }

  Monitor::Options options() {
    Monitor::Options o;
    o.executable = script;
    o.arguments = {fifo.native()};
    o.wallClock = wall.reader();
    return o;
  }

  void setWall(double seconds) { wall.set(seconds); }

  // Opens the FIFO for writing (waiting for the script to open it for reading).
  void openWriter() { writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); }

  // Writes one piece and waits until the monitor has taken all of it.
  void send(std::string_view bytes) {
    // Fixed before the write: computed afterwards, it could include bytes already counted, and the
    // wait would never be met.
    std::size_t target;
    {
      std::lock_guard lock(mutex);
      target = bytesTaken + bytes.size();
    }
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return bytesTaken >= target; }));
  }

  void endCommand() {
    ::close(writer);
    writer = -1;
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return exits >= 1; }));
  }

  ~AttributionMonitorScriptTest() override {
    if (writer >= 0) ::close(writer);
  }

  testing::TempFolder temp;
  std::filesystem::path script;
  std::filesystem::path fifo;
  int writer = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytesTaken = 0;
  int exits = 0;
  TestWallClock wall;
  ObservingLauncher observing{*this};
  ScopedChildProcessLauncher scope{observing};
};

TEST_F(AttributionMonitorScriptTest, FollowsTheCommandsOutputAcrossItsLife) {
  Monitor monitor(3, options());
  EXPECT_EQ(monitor.current(Date{1000}), std::nullopt);
  // Opening for writing blocks until a reader opens the FIFO, so the question that launches the
  // script has to come first.
  openWriter();
  ASSERT_GE(writer, 0);

  send("Filtering the log data using \"subsystem == ...\"\n");
  EXPECT_EQ(monitor.current(Date{1000}), std::nullopt);

  // The line is dated when it arrives, so the clock has to be set before it is sent.
  setWall(1000);
  const std::string first = attributionLine(R"(["scr:com.google.Chrome", "mic:com.google.Chrome"])");
  const std::size_t cut = first.find("Chrome") + 3;
  send(first.substr(0, cut));
  EXPECT_EQ(monitor.current(Date{1000}), std::nullopt) << "half a line is not read";
  send(first.substr(cut));
  EXPECT_EQ(monitor.current(Date{1000}), Strings{"com.google.Chrome"});

  setWall(1001);
  send(attributionLine("[]"));
  EXPECT_EQ(monitor.current(Date{1002.5}), Strings{"com.google.Chrome"}) << "kept 3 s after the line listing it";
  EXPECT_EQ(monitor.current(Date{1003.5}), Strings{});

  endCommand();
  EXPECT_EQ(monitor.current(Date{1020}), Strings{}) << "no relaunch within 30 s of the last attempt";
  EXPECT_EQ(monitor.current(Date{1030}), std::nullopt) << "relaunched, from a cleared state";
  // The relaunched script opens the same FIFO, and the first writer was closed to end the first
  // one.
  openWriter();
  send(attributionLine(R"(["scr:us.zoom.xos"])"));
  EXPECT_EQ(monitor.current(Date{1031}), Strings{"us.zoom.xos"});
}

TEST(AttributionMonitorLinuxTest, TheLogCommandIsAbsentSoTheMonitorKnowsNothing) {
  if (std::filesystem::exists(Monitor::kLogCommand)) GTEST_SKIP() << "this system has a log command";
  // Default options here, so this meets the real absence of the executable.
  Monitor monitor(3);
  EXPECT_EQ(monitor.current(Date::now()), std::nullopt);
  EXPECT_EQ(monitor.current(Date::now()), std::nullopt);
}

}  // namespace
}  // namespace vorn
