// The system log on Linux end to end: a message sent to the systemd journal the way the
// logger sends it is found again by the slice. Needs a running journal; CI has none, and
// the test then says so and skips.

#include <gtest/gtest.h>
#include <systemd/sd-journal.h>

#include <chrono>
#include <string>

#include "Diagnostics/UnifiedLogSlice.hpp"
#include "Infra/UUID.hpp"
#include "Platform/Linux/JournalSystemLog.hpp"
#include "Platform/SystemLog.hpp"

namespace vorn {
namespace {

// Waits, on the journal's own change notifications, until an entry of `subsystem` is
// readable. The guard only keeps a broken journal from hanging the test.
bool waitForEntry(const std::string& subsystem, std::chrono::seconds guard) {
  sd_journal* journal = nullptr;
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY) < 0) return false;
  const std::string match = "VORN_SUBSYSTEM=" + subsystem;
  sd_journal_add_match(journal, match.data(), match.size());
  const auto end = std::chrono::steady_clock::now() + guard;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < end) {
    sd_journal_seek_head(journal);
    found = sd_journal_next(journal) > 0;
    if (!found) sd_journal_wait(journal, 500000);
  }
  sd_journal_close(journal);
  return found;
}

TEST(JournalSlice, AMessageSentToTheJournalIsFoundByTheSlice) {
  if (!JournalSystemLog::journalRuns()) {
    GTEST_SKIP() << "no systemd journal runs here (nothing listens on /run/systemd/journal/socket)";
  }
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

TEST(JournalSlice, TestBinariesNeverWriteToTheJournal) {
  const SystemLogChannel channel{"app.vorn.Vorn", "persistence"};
  for (SystemLogType type : {SystemLogType::debug, SystemLogType::info, SystemLogType::defaultType,
                             SystemLogType::error, SystemLogType::fault}) {
    EXPECT_FALSE(SystemLog::system().isEnabled(channel, type));
  }
}

}  // namespace
}  // namespace vorn
