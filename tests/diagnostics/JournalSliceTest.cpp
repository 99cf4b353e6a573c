// The system log on Linux end to end: a message sent to the systemd journal the way the
// logger sends it is found again by the slice. Where no journal runs (a container, CI) and
// the test may start one (root), it runs systemd-journald itself for the test and stops
// it by its process id; otherwise it says why and skips.

#include <gtest/gtest.h>
#include <systemd/sd-journal.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Diagnostics/UnifiedLogSlice.hpp"
#include "Infra/UUID.hpp"
#include "Platform/Linux/JournalSystemLog.hpp"
#include "Platform/SystemLog.hpp"
#include "support/FileOwners.hpp"

namespace vorn {
namespace {

// The machine's journal, or one started for the test where none runs and root may start
// it (it listens where every journal client looks, under /run/systemd/journal). Tests in
// other processes take turns at it: one that started its own journal stops it at its end,
// which must not be under the feet of another that found it running.
class Journald {
 public:
  Journald() : turn_(::open("/tmp/vorn-tests-journald.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (turn_ >= 0) {
      while (::flock(turn_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    if (JournalSystemLog::journalRuns()) return;
    const char* daemon = "/lib/systemd/systemd-journald";
    if (::geteuid() != 0 || ::access(daemon, X_OK) != 0) {
      failure_ = "no systemd journal runs here (nothing listens on /run/systemd/journal/socket) and none can be started";
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // it dies with the test, whatever ends it
      if (::getppid() != parent) ::_exit(127);
      ::execl(daemon, daemon, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once its socket answers; the guard only keeps a broken daemon from hanging.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !JournalSystemLog::journalRuns() && std::chrono::steady_clock::now() < guard) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!JournalSystemLog::journalRuns()) failure_ = "systemd-journald did not start";
  }
  ~Journald() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (turn_ >= 0) ::close(turn_);  // and the turn with it
  }
  Journald(const Journald&) = delete;
  Journald& operator=(const Journald&) = delete;

  const std::string& failure() const { return failure_; }

 private:
  int turn_;  // holds the lock that gives this test its turn at the journal
  pid_t pid_ = -1;
  std::string failure_;
};

// Waits, on the journal's own change notifications, until `count` entries of `subsystem`
// (any user's) are readable. The guard only keeps a broken journal from hanging the test.
bool waitForEntry(const std::string& subsystem, std::chrono::seconds guard, int count = 1) {
  sd_journal* journal = nullptr;
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return false;
  const std::string match = "VORN_SUBSYSTEM=" + subsystem;
  sd_journal_add_match(journal, match.data(), match.size());
  const auto end = std::chrono::steady_clock::now() + guard;
  int found = 0;
  while (found < count && std::chrono::steady_clock::now() < end) {
    sd_journal_seek_head(journal);
    found = 0;
    while (found < count && sd_journal_next(journal) > 0) ++found;
    if (found < count) sd_journal_wait(journal, 500000);
  }
  sd_journal_close(journal);
  return found >= count;
}

TEST(JournalSlice, AMessageSentToTheJournalIsFoundByTheSlice) {
  const Journald journald;
  if (!journald.failure().empty()) GTEST_SKIP() << journald.failure();
  const std::string subsystem = "app.vorn.tests." + UUID::random().uuidString();
  JournalSystemLog journal(true, "JournalSliceTest");
  const SystemLogChannel channel{subsystem, "persistence"};
  ASSERT_TRUE(journal.isEnabled(channel, SystemLogType::error));
  ASSERT_FALSE(journal.isEnabled(channel, SystemLogType::info));
  journal.log(channel, SystemLogType::info, "not sent");
  journal.log(channel, SystemLogType::error, "diagnostics.test path=/tmp/a");
  ASSERT_TRUE(waitForEntry(subsystem, std::chrono::seconds(10))) << "the journal never stored the entry";

  const UnifiedLogSlice::Outcome outcome = UnifiedLogSlice::collect(subsystem, 1, 20, 10);

  ASSERT_TRUE(outcome.data) << outcome.skipReason.value_or("");
  EXPECT_EQ(outcome.entryCount, 1);
  const std::string& line = *outcome.data;
  EXPECT_EQ(line.rfind(R"({"category":"persistence","level":"error","message":"diagnostics.test path=\/tmp\/a",)"
                       R"("process":"JournalSliceTest","subsystem":")" + subsystem + R"(","ts":")",
                       0),
            0u)
      << line;
}

// Another user's run of the same program logs under the same subsystem; a member of the
// journal's readers' groups (or root) sees both, and the slice takes only its own.
TEST(JournalSlice, AnotherUsersEntriesOfTheSameProgramAreLeftOut) {
  const std::optional<uid_t> other = testing::otherUser();
  if (!other) GTEST_SKIP() << "logging as another user needs root";
  const Journald journald;
  if (!journald.failure().empty()) GTEST_SKIP() << journald.failure();
  const std::string subsystem = "app.vorn.tests." + UUID::random().uuidString();
  const SystemLogChannel channel{subsystem, "persistence"};

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(static_cast<gid_t>(*other)) != 0 || ::setuid(*other) != 0) ::_exit(1);
    JournalSystemLog(true, "JournalSliceTest").log(channel, SystemLogType::error, "another user's entry");
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's process failed";
  JournalSystemLog(true, "JournalSliceTest").log(channel, SystemLogType::error, "this user's entry");
  ASSERT_TRUE(waitForEntry(subsystem, std::chrono::seconds(10), 2)) << "the journal never stored both entries";

  const UnifiedLogSlice::Outcome outcome = UnifiedLogSlice::collect(subsystem, 1, 20, 10);

  ASSERT_TRUE(outcome.data) << outcome.skipReason.value_or("");
  EXPECT_EQ(outcome.entryCount, 1);
  EXPECT_NE(outcome.data->find("this user's entry"), std::string::npos) << *outcome.data;
  EXPECT_EQ(outcome.data->find("another user's entry"), std::string::npos) << *outcome.data;
}

TEST(JournalSlice, TestBinariesNeverWriteToTheJournal) {
  const SystemLogChannel channel{"app.vorn.Vorn", "persistence"};
  for (SystemLogType type : {SystemLogType::debug, SystemLogType::info, SystemLogType::defaultType,
                             SystemLogType::error, SystemLogType::fault}) {
    EXPECT_FALSE(SystemLog::system().isEnabled(channel, type));
  }
}

}  // namespace
}  // namespace vorn
