// What every SystemLog and StandardFolders must do, run against the Linux service and
// the fake alike, so the fake cannot drift from what the code may rely on.
#include <gtest/gtest.h>

#include <set>

#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"

namespace vorn {
namespace {

TEST(SystemLogContractTest, SignpostIdentifiersAreDistinctAndNeverTheExclusiveOne) {
  FakeSystemLog fake;
  SystemLog* logs[] = {&SystemLog::system(), &fake};
  const SystemLogChannel channel{"app.vorn.Vorn", "asr"};
  for (SystemLog* log : logs) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 100; ++i) {
      SignpostID id = log->makeSignpostID(channel);
      EXPECT_NE(id, SignpostID::exclusive());
      EXPECT_TRUE(seen.insert(id.value).second) << "identifier " << id.value << " repeats";
    }
    // Every call is accepted whatever the order; none may fail.
    log->endInterval(channel, "never.begun", SignpostID{12345});
    log->log(channel, SystemLogType::fault, "message");
    log->emitEvent(channel, "point", SignpostID::exclusive(), "");
  }
  EXPECT_FALSE(SystemLog::system().isEnabled(channel, SystemLogType::fault)) << "Linux keeps nothing";
}

TEST(StandardFoldersContractTest, FoldersAreAbsoluteAndDistinct) {
  FakeProcessInfo process;
  process.home = "/home/ada";
  ScopedProcessInfo scope(process);
  FakeStandardFolders fake;
  const StandardFolders* all[] = {&StandardFolders::system(), &fake};
  for (const StandardFolders* folders : all) {
    const std::set<std::filesystem::path> bases{folders->dataHome(), folders->configHome(), folders->stateHome(),
                                                folders->cacheHome()};
    EXPECT_EQ(bases.size(), 4u);
    for (const auto& base : bases) EXPECT_TRUE(base.is_absolute()) << base;
  }
}

TEST(StandardFoldersContractTest, ScopedFoldersAreRestored) {
  FakeStandardFolders outer;
  FakeStandardFolders inner;
  {
    ScopedStandardFolders first(outer);
    {
      ScopedStandardFolders second(inner);
      EXPECT_EQ(&StandardFolders::current(), &inner);
    }
    EXPECT_EQ(&StandardFolders::current(), &outer);
  }
  EXPECT_EQ(&StandardFolders::current(), &StandardFolders::system());
}

}  // namespace
}  // namespace vorn
