#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "Platform/ChildProcess.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

// What one child delivered, gathered from its reader thread.
struct Delivered {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  int pieces = 0;
  std::vector<ChildProcessExit> exits;

  ChildProcessSpec spec(std::filesystem::path executable, std::vector<std::string> arguments = {}) {
    return {.executable = std::move(executable),
            .arguments = std::move(arguments),
            .onOutput =
                [this](std::string_view bytes) {
                  std::lock_guard lock(mutex);
                  output.append(bytes);
                  ++pieces;
                  changed.notify_all();
                },
            .onExit =
                [this](const ChildProcessExit& end) {
                  std::lock_guard lock(mutex);
                  exits.push_back(end);
                  changed.notify_all();
                }};
  }

  bool waitFor(std::string_view text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return output.find(text) != std::string::npos; });
  }
};

class ChildProcessTest : public ::testing::Test {
 protected:
  std::filesystem::path script(const char* name, std::string_view body) {
    auto file = temp.write(name, "#!/bin/sh\n" + std::string(body));
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  }
  const ChildProcessLauncher& launcher = ChildProcessLauncher::system();
  testing::TempFolder temp;
};

TEST_F(ChildProcessTest, DeliversAllOutputThenTheExitStatus) {
  Delivered delivered;
  // Standard error goes nowhere; standard input reads as empty; arguments arrive whole.
  auto child = launcher.launch(delivered.spec(
      script("talk", "echo \"$#:$1\"; echo err >&2; cat; head -c 300000 /dev/zero | tr '\\0' x; echo; exit 3\n"),
      {"two words", "second"}));
  EXPECT_EQ(child->waitUntilExit(), (ChildProcessExit{ChildProcessExit::Reason::exit, 3}));
  EXPECT_FALSE(child->isRunning());
  child.reset();  // the reader has ended: every callback has run
  EXPECT_EQ(delivered.output, "2:two words\n" + std::string(300000, 'x') + "\n");
  EXPECT_EQ(delivered.exits, (std::vector<ChildProcessExit>{{ChildProcessExit::Reason::exit, 3}}));
}

TEST_F(ChildProcessTest, ReleasingARunningChildTerminatesIt) {
  Delivered delivered;
  auto child = launcher.launch(delivered.spec(script("forever", "echo ready\nexec sleep 1000\n")));
  ASSERT_TRUE(delivered.waitFor("ready\n"));
  EXPECT_TRUE(child->isRunning());
  const pid_t pid = child->pid();
  child.reset();
  EXPECT_EQ(delivered.exits, (std::vector<ChildProcessExit>{{ChildProcessExit::Reason::uncaughtSignal, SIGTERM}}));
  EXPECT_NE(::kill(pid, 0), 0) << "reaped, not left a zombie";
}

TEST_F(ChildProcessTest, AChildIgnoringTerminationIsKilled) {
  Delivered delivered;
  auto child = launcher.launch(delivered.spec(script("stubborn", "trap '' TERM\necho ready\nwhile :; do read x; done\n")));
  ASSERT_TRUE(delivered.waitFor("ready\n"));
  child->terminate();
  child.reset();
  EXPECT_EQ(delivered.exits, (std::vector<ChildProcessExit>{{ChildProcessExit::Reason::uncaughtSignal, SIGKILL}}));
}

TEST_F(ChildProcessTest, TheEndIsSeenEvenWhenAGrandchildKeepsTheOutputOpen) {
  Delivered delivered;
  auto child = launcher.launch(delivered.spec(script("parent", "sleep 1000 &\necho bye\nexit 0\n")));
  EXPECT_EQ(child->waitUntilExit(), (ChildProcessExit{ChildProcessExit::Reason::exit, 0}));
  child.reset();
  EXPECT_EQ(delivered.output, "bye\n");
}

TEST_F(ChildProcessTest, AProgramThatCannotStartThrowsAndLeavesNothing) {
  Delivered delivered;
  EXPECT_THROW(launcher.launch(delivered.spec("/usr/bin/log")), std::system_error);
  EXPECT_THROW(launcher.launch(delivered.spec(temp.write("plain", "not executable"))), std::system_error);
  EXPECT_TRUE(delivered.exits.empty());
}

}  // namespace
}  // namespace vorn
