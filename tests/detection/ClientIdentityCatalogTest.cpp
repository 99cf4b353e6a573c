#include <gtest/gtest.h>

#include <set>

#include "DetectionTestSupport.hpp"
#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Platform/Linux/ClientIdentity.hpp"

namespace vorn {
namespace {

// Every identifier the Linux table gives is one the catalogue recognises: an audio
// process carrying it belongs to the client the row names (or, for browsers without a
// profile, it is that browser's own identifier), so a table row cannot drift away from
// the catalogue unnoticed.
TEST(ClientIdentityCatalogTest, EveryMappedIdentifierIsRecognised) {
  std::set<std::string> profiled;
  for (const ClientIdentity::Mapping& row : ClientIdentity::table()) {
    const MeetingProbeSnapshot snapshot{.audioProcesses = {testing::process(std::string(row.identifier), 1, true, true)}};
    std::vector<std::string> recognisedBy;
    for (const auto& adapter : MeetingClientCatalog::adapters()) {
      if (!adapter->classify(snapshot).is<ClientMeetingPresence::absent>()) {
        recognisedBy.emplace_back(rawValue(adapter->source()));
      }
    }
    if (recognisedBy.empty()) {
      bool browser = false;
      for (MeetingSource source : detectedMeetingSources()) {
        browser = browser || (browserShortName(source) && appBundleID(source) == row.identifier);
      }
      EXPECT_TRUE(browser) << row.linuxName << " → " << row.identifier << " is recognised by nothing";
    } else {
      EXPECT_EQ(recognisedBy.size(), 1u) << row.linuxName;
      profiled.insert(recognisedBy.front());
    }
  }
  // The clients with a Linux build are all reachable.
  EXPECT_EQ(profiled, (std::set<std::string>{"chrome", "dingtalk", "feishu", "slack", "teams", "tencent", "zoom"}));
}

}  // namespace
}  // namespace vorn
