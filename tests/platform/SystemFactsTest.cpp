// What the Linux process service and main bundle report of the machine and the program.

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "Platform/MainBundle.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {
namespace {

// The first two names must match what uname(2) reports at run time. An unknown name gives nullopt
// rather than an empty string, and so does kern.ostype, although uname has a sysname field that
// could answer it.
TEST(SystemFacts, KernelVariablesComeFromUnameAndTheFirmware) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const ProcessInfo& process = ProcessInfo::system();
  EXPECT_EQ(process.kernelVariable("kern.osrelease"), std::string(names.release));
  EXPECT_EQ(process.kernelVariable("hw.machine"), std::string(names.machine));
  EXPECT_EQ(process.kernelVariable("hw.nosuch"), std::nullopt);
  EXPECT_EQ(process.kernelVariable("kern.ostype"), std::nullopt);
  // A machine may have no model to report, so nullopt passes. A model that is there must be one
  // line with no space at its end; an empty one passes too, and back() is not called on it.
  if (auto model = process.kernelVariable("hw.model")) {
    EXPECT_EQ(model->find_first_of("\n\r"), std::string::npos) << *model;
    if (!model->empty()) {
      EXPECT_NE(model->back(), ' ');
    }
  }
}

TEST(SystemFacts, MemoryProcessorsUptimeAndVersionAreThoseOfThisMachine) {
  const ProcessInfo& process = ProcessInfo::system();
  // Both factors are widened before they are multiplied, so the product is formed in 64 bits.
  EXPECT_EQ(process.physicalMemory(), static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                          static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)));
  // _SC_NPROCESSORS_CONF counts configured processors, including those offline.
  EXPECT_EQ(process.processorCount(), ::sysconf(_SC_NPROCESSORS_CONF));
  const double first = process.systemUptime();
  EXPECT_GT(first, 0);
  // Two readings may fall on the same tick, so equal is allowed.
  EXPECT_GE(process.systemUptime(), first);
  const std::string version = process.operatingSystemVersionString();
  EXPECT_FALSE(version.empty());
  EXPECT_NE(version.front(), '"') << version;
}

TEST(SystemFacts, TheProgramHasNoBundleIdentifierButAVersionAndBuild) {
  const MainBundle& bundle = MainBundle::system();
  EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt);
  const std::optional<nlohmann::json> info = bundle.infoDictionary();
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->at("CFBundleShortVersionString").is_string());
  EXPECT_EQ(info->at("CFBundleShortVersionString").get<std::string>(), VORN_TEST_PROJECT_VERSION);
  EXPECT_TRUE(info->at("CFBundleVersion").is_string());
}

}  // namespace
}  // namespace vorn
