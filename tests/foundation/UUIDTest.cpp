/*
 * Covers the text form of UUID, which reads either letter case but writes upper case, and the
 * shape of random ids.
 */
#include "Infra/UUID.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(UUID, ParsesEitherCaseAndWritesUpperCase) {
  auto id = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  // Stops here on failure, because the next line dereferences the optional.
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(UUID::parse(id->uuidString()), id);
  EXPECT_EQ(UUID{}.uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, RejectsMalformedText) {
  // Covers missing hyphens, one digit too few or too many, a non-hex letter, a wrong separator and
  // braces.
  for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                           "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                           "E621E1F8_C36C-495A-93FC-0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}"}) {
    EXPECT_FALSE(UUID::parse(text)) << text;
  }
}

TEST(UUID, RandomIdsAreVersion4AndDistinct) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID id = UUID::random();
    // Index 14 opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come before it.
    EXPECT_EQ(id.uuidString()[14], '4');
    // insert reports false in second when the id was already there.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace vorn
