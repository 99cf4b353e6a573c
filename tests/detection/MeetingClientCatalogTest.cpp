/*
 * Pins down the catalogue's contents: which clients it holds and in what order, how lookup by
 * source behaves, and the profile values that decide when a meeting or sharing is reported. The
 * expectations are written out by hand instead of being derived from the catalogue, so a
 * deliberate change to a profile has to be repeated here. Loop checks append the source's raw
 * value to the failure message to show which profile broke.
 */
#include <gtest/gtest.h>

#include "DetectionTestSupport.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"

namespace vorn {
namespace {

std::vector<std::string> sourcesOf(const std::vector<MeetingClientProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.emplace_back(rawValue(p.source));
  return out;
}

// Vector comparison covers length and order as well as names, so a new client must be added here
// at the same position as in the catalogue.
const std::vector<std::string> kCatalogueOrder{"feishu", "tencent", "dingtalk", "zoom", "teams",
                                               "chrome", "ego",     "safari",   "slack"};

TEST(MeetingClientCatalogTest, NineProfilesInCatalogueOrderWithTheirAdapters) {
  EXPECT_EQ(sourcesOf(MeetingClientCatalog::all()), kCatalogueOrder);
  std::vector<std::string> adapterSources;
  for (const auto& adapter : MeetingClientCatalog::adapters()) adapterSources.emplace_back(rawValue(adapter->source()));
  EXPECT_EQ(adapterSources, kCatalogueOrder);
}

TEST(MeetingClientCatalogTest, ProfileLookupBySource) {
  // These sources are valid enum values without a profile, and lookup must give an empty result
  // for them.
  for (MeetingSource source : {MeetingSource::meet, MeetingSource::edge, MeetingSource::brave, MeetingSource::arc,
                               MeetingSource::manual, MeetingSource::imported}) {
    EXPECT_FALSE(MeetingClientCatalog::profile(source)) << rawValue(source);
  }
  for (const MeetingClientProfile& p : MeetingClientCatalog::all()) {
    // An empty lookup result compares unequal to p, so a missing profile fails here without being
    // dereferenced. Two differing profiles with one source would fail too, since a lookup can
    // return only one of them.
    EXPECT_EQ(MeetingClientCatalog::profile(p.source), p) << rawValue(p.source);
  }
  const auto safari = MeetingClientCatalog::profile(MeetingSource::safari);
  ASSERT_TRUE(safari);
  // The two prefix lists differ for this client: its audio is matched under the WebKit GPU
  // process, its capture attribution under the browser itself.
  EXPECT_EQ(safari->audioBundlePrefixes, std::vector<std::string>{"com.apple.WebKit.GPU"});
  EXPECT_EQ(safari->attributionBundlePrefixes, std::vector<std::string>{"com.apple.Safari"});
}

TEST(MeetingClientCatalogTest, ProfileValuesThatTheClassifierDependsOn) {
  using namespace std::chrono_literals;
  const auto& feishu = MeetingClientCatalog::feishu();
  EXPECT_EQ(feishu.sharing, (SharingSignature{.minLayer = 20, .minScreenAreaRatio = std::nullopt}));
  // Unlike the profile above, this one also sets a minimum share of the screen. A 1000 by 900
  // window on a 1000 by 1000 screen covers 0.9 and passes 0.8; at layer 25 it also clears the
  // minimum of 20.
  EXPECT_EQ(MeetingClientCatalog::tencent().sharing, (SharingSignature{.minLayer = 20, .minScreenAreaRatio = 0.8}));
  // The list holds pointers so that the loop looks at the catalogue's own profiles and copies
  // none.
  for (const auto* p : {&MeetingClientCatalog::chrome(), &MeetingClientCatalog::ego(), &MeetingClientCatalog::safari()}) {
    EXPECT_FALSE(p->sharing) << rawValue(p->source);
    EXPECT_EQ(p->joinDebounce, 5s) << rawValue(p->source);
  }
  for (const auto* p : {&MeetingClientCatalog::feishu(), &MeetingClientCatalog::tencent(),
                        &MeetingClientCatalog::dingtalk(), &MeetingClientCatalog::safari()}) {
    EXPECT_FALSE(p->assertion) << rawValue(p->source);
  }
  EXPECT_EQ(MeetingClientCatalog::zoom().assertion->types,
            (std::vector<std::string>{"NoDisplaySleepAssertion", "PreventUserIdleDisplaySleep"}));
  EXPECT_EQ(MeetingClientCatalog::teams().criterion, AudioActivityCriterion::capturingMic);
  EXPECT_EQ(MeetingClientCatalog::dingtalk().audioBundlePrefixes,
            std::vector<std::string>{"5ZSL2CJU2T.com.dingtalk.meeting"});
  for (const auto& p : MeetingClientCatalog::all()) {
    EXPECT_NE(p.criterion, AudioActivityCriterion::duplexAudio) << rawValue(p.source);
    // The engine tests' times rest on this grace: a Zoom call first seen as over at 10 s is
    // reported left at 20 s.
    EXPECT_EQ(p.grace, 10s) << rawValue(p.source);
    EXPECT_FALSE(p.evidence.empty()) << rawValue(p.source);
  }
}

TEST(MeetingClientCatalogTest, CriterionRawValuesAndProfileEquality) {
  EXPECT_EQ(fromRawValue<AudioActivityCriterion>("capturingMic"), AudioActivityCriterion::capturingMic);
  // Raw values are case-sensitive, and an unknown spelling gives nullopt instead of a default
  // criterion.
  EXPECT_EQ(fromRawValue<AudioActivityCriterion>("CapturingMic"), std::nullopt);
  EXPECT_EQ(rawValue(AudioActivityCriterion::duplexAudio), "duplexAudio");
  // A copy, so that the edit below leaves the catalogue's profile as it was for the comparison.
  MeetingClientProfile other = MeetingClientCatalog::zoom();
  EXPECT_EQ(other, MeetingClientCatalog::zoom());
  other.evidence += ".";
  EXPECT_NE(other, MeetingClientCatalog::zoom()) << "the note takes part in equality";
}

}  // namespace
}  // namespace vorn
