/*
 * Checks how the system locale is read from environment variables, and how a locale put in force
 * for a scope replaces the current one and gives way again.
 */
#include "Platform/Locale.hpp"

#include <gtest/gtest.h>

#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"

namespace vorn {
namespace {

struct EnvironmentCase {
  std::map<std::string, std::string> variables;
  const char* expected;
};

TEST(Locale, TheEnvironmentNamesTheLocale) {
  // LC_ALL wins over LC_MESSAGES, and that over LANG; an empty value counts as unset. Encoding and
  // modifier suffixes are cut off, and a hyphen becomes an underscore. A value that names no
  // usable locale gives en_US_POSIX.
  const EnvironmentCase cases[] = {
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "zh_CN"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "zh_CN"}}, "fr_FR"},
      {{{"LANG", "zh_TW.Big5"}}, "zh_TW"},
      {{{"LANG", "sr_RS@latin"}}, "sr_RS"},
      {{{"LANG", "en-GB"}}, "en_GB"},
      {{{"LANG", "C.UTF-8"}}, "en_US_POSIX"},
      {{{"LANG", "POSIX"}}, "en_US_POSIX"},
      {{{"LANG", "../../etc/passwd"}}, "en_US_POSIX"},
      {{}, "en_US_POSIX"},
  };
  for (const EnvironmentCase& c : cases) {
    FakeProcessInfo process;
    process.variables = c.variables;
    ScopedProcessInfo scoped(process);
    EXPECT_EQ(Locale::system().identifier(), c.expected) << "expected " << c.expected;
  }
}

TEST(Locale, AFakePutInForceIsCurrentUntilItsScopeEnds) {
  // Declared before the scopes, the fakes are destroyed after them.
  FakeLocale outer("zh_CN"), inner("de_DE");
  ScopedLocale a(outer);
  {
    ScopedLocale b(inner);
    EXPECT_EQ(Locale::current().identifier(), "de_DE");
  }
  EXPECT_EQ(Locale::current().identifier(), "zh_CN");
}

}  // namespace
}  // namespace vorn
