// The desktop's idle and sleep inhibitors as power assertions, read over real D-Bus: a
// private bus standing in for the system bus (logind) and one for the session bus (GNOME,
// KDE, a power manager), with small services written with sd-bus answering for them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "DetectionTestSupport.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "FakeInhibitors.hpp"
#include "Platform/PowerAssertions.hpp"

namespace vorn {

// Stands outside the unnamed namespace, beside the record type, so that GoogleTest finds it when
// it prints a failed comparison. Names are cut at 60 characters, because some of these tests
// compare reasons hundreds of characters long.
void PrintTo(const PowerAssertionRecord& r, std::ostream* os) {
  *os << "{" << r.source << " type=" << r.type.value_or("none") << " process=\"" << r.processName.value_or("none")
      << "\" name=\"" << r.name.value_or("none").substr(0, 60) << "\" pid=" << (r.pid ? std::to_string(*r.pid) : "none")
      << "}";
}

namespace {

using testing::FakeBusService;
using testing::FakeGnomeSession;
using testing::FakeKdePolicyAgent;
using testing::FakeLogind;
using testing::PrivateBus;
using testing::ScopedVariable;
using Records = std::vector<PowerAssertionRecord>;

// Idle inhibitors are expected as the first type and sleep inhibitors as the second; an inhibitor
// that blocks neither keeps its record but has no type.
constexpr const char* kDisplay = "PreventUserIdleDisplaySleep";
constexpr const char* kSystem = "PreventUserIdleSystemSleep";

PowerAssertionRecord record(std::optional<std::string> type, std::string processName, std::string name,
                            std::optional<std::int32_t> pid, std::string source) {
  return {.type = std::move(type), .processName = std::move(processName), .name = std::move(name), .pid = pid,
          .source = std::move(source)};
}

// Reads until `done` holds (one read may miss a source's short budget on a loaded machine;
// the guard only keeps a broken test from hanging) and gives the last read.
Records readUntil(const std::function<bool(const Records&)>& done) {
  Records read;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads at least once, and after 20 s returns whatever came last, so the caller's comparison
  // fails with the real difference instead of a bare timeout. A read that gives no value counts as
  // an empty list.
  do {
    read = PowerAssertions::system().assertions().value_or(Records{});
  } while (!done(read) && std::chrono::steady_clock::now() < guard);
  return read;
}

Records readUntilEqual(const Records& expected) {
  return readUntil([&](const Records& read) { return read == expected; });
}

class DesktopInhibitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!system.running()) GTEST_SKIP() << system.failure();
    if (!session.running()) GTEST_SKIP() << session.failure();
  }

  PrivateBus system{PrivateBus::Kind::system};
  PrivateBus session{PrivateBus::Kind::session};
};

TEST_F(DesktopInhibitorsTest, EachSourceIsMappedFieldByFieldInItsOrder) {
  // The test's own process is one that surely exists, so the snapshot further down can resolve
  // this pid to a real process name.
  const auto self = static_cast<std::uint32_t>(::getpid());
  FakeLogind logind(system);
  // With idle:sleep the idle part decides, giving the display type; sleep:shutdown gives the
  // system type. A delay-mode sleep and a lid-switch inhibitor get no type. The entry whose uid is
  // one above the test's own disappears altogether, and a pid of 0 becomes no pid.
  logind.set({
      {.what = "idle:sleep", .who = "zoom", .why = "Zoom meeting", .mode = "block", .pid = self},
      {.what = "sleep", .who = "NetworkManager", .why = "NetworkManager needs to turn off networks", .mode = "delay",
       .pid = 1},
      {.what = "handle-lid-switch", .who = "PowerDevil", .why = "KDE handles power events", .mode = "block", .pid = 2},
      {.what = "sleep", .who = "GNOME Shell", .why = "another user's", .mode = "block",
       .uid = static_cast<std::uint32_t>(::getuid()) + 1, .pid = 3},
      {.what = "sleep:shutdown", .who = "packagekit", .why = "Updating", .mode = "block", .pid = 0},
  });
  FakeGnomeSession gnome(session);
  // Flag 4 gives the system type. 12 is 4 + 8, and there the 8 wins and gives the display type; 1
  // sets neither, so that record has no type.
  gnome.set({
      {.appID = "/usr/bin/google-chrome-stable", .reason = "WebRTC has active PeerConnections", .flags = 4},
      {.appID = "google-chrome", .reason = "Video Wake Lock", .flags = 12},
      {.appID = "org.gnome.Nautilus", .reason = "Copying files", .flags = 1},
  });
  FakeKdePolicyAgent kde(session);
  // The entry with flags 2 is still listed, but without a type, though it names sleep.
  kde.set({
      {.what = "sleep", .who = "teams-for-linux", .why = "WebRTC has active PeerConnections"},
      {.what = "idle", .who = "org.kde.haruna", .why = "Playing video"},
      {.what = "sleep", .who = "blocked", .why = "suppressed by the user", .flags = 2},
  });
  FakeBusService power(session.address(), "org.freedesktop.PowerManagement");
  power.on("GetInhibitors", [](sd_bus_message* call) {
    FakeBusService::reply(call, [](sd_bus_message* r) { return sd_bus_message_append(r, "as", 1, "/usr/lib/slack/slack"); });
  });
  ASSERT_TRUE(logind.ready() && gnome.ready() && kde.ready() && power.ready());

  // Sources come in a fixed order, logind, GNOME, KDE, PowerManagement, and within each the order
  // it answered in.
  const Records expected{
      record(kDisplay, "zoom", "Zoom meeting", static_cast<std::int32_t>(self), "logind"),
      record(std::nullopt, "NetworkManager", "NetworkManager needs to turn off networks", 1, "logind"),
      record(std::nullopt, "PowerDevil", "KDE handles power events", 2, "logind"),
      record(kSystem, "packagekit", "Updating", std::nullopt, "logind"),
      record(kSystem, "/usr/bin/google-chrome-stable", "WebRTC has active PeerConnections", std::nullopt, "GNOME"),
      record(kDisplay, "google-chrome", "Video Wake Lock", std::nullopt, "GNOME"),
      record(std::nullopt, "org.gnome.Nautilus", "Copying files", std::nullopt, "GNOME"),
      record(kSystem, "teams-for-linux", "WebRTC has active PeerConnections", std::nullopt, "KDE"),
      record(kDisplay, "org.kde.haruna", "Playing video", std::nullopt, "KDE"),
      record(std::nullopt, "blocked", "suppressed by the user", std::nullopt, "KDE"),
      record(kSystem, "/usr/lib/slack/slack", "", std::nullopt, "PowerManagement"),
  };
  EXPECT_EQ(readUntilEqual(expected), expected);

  // As the probe puts them in a snapshot: the holder with a pid by its process, the others
  // by the name they gave, through the identity table.
  std::vector<std::string> sources;
  // The snapshot keeps only records with a type: of the eleven above, four have none, leaving
  // seven. The sources list runs parallel to them, one entry for each kept assertion.
  const MeetingProbeSnapshot snapshot = MeetingProbe::capture(std::nullopt, &sources);
  // The first holder calls itself zoom, but its pid is the test's own, so it is identified as the
  // test program and not as the client it names.
  EXPECT_EQ(snapshot.powerAssertions,
            (std::vector<MeetingProbeSnapshot::PowerAssertion>{
                testing::assertion("zoom", static_cast<std::int32_t>(self), "Zoom meeting", kDisplay,
                                   "DetectionPackageTests"),
                testing::assertion("packagekit", 0, "Updating", kSystem),
                testing::assertion("/usr/bin/google-chrome-stable", 0, "WebRTC has active PeerConnections", kSystem,
                                   "com.google.Chrome"),
                testing::assertion("google-chrome", 0, "Video Wake Lock", kDisplay, "com.google.Chrome"),
                testing::assertion("teams-for-linux", 0, "WebRTC has active PeerConnections", kSystem,
                                   "com.microsoft.teams2"),
                testing::assertion("org.kde.haruna", 0, "Playing video", kDisplay),
                testing::assertion("/usr/lib/slack/slack", 0, "", kSystem, "com.tinyspeck.slackmacgap"),
            }));
  EXPECT_EQ(sources, (std::vector<std::string>{"logind", "logind", "GNOME", "GNOME", "KDE", "KDE", "PowerManagement"}));
}

// A policy agent older than its ActiveInhibitions property lists (application, reason)
// pairs, sent in one of three forms over the years.
TEST_F(DesktopInhibitorsTest, AnOlderKdeAgentsListIsReadInEachOfItsForms) {
  // Only the ListInhibitions method is answered, so the reader has to get its list there and not
  // from the newer property.
  FakeBusService kde(session.address(), "org.kde.Solid.PowerManagement.PolicyAgent");
  struct Row {
    const char* form;
    std::function<int(sd_bus_message*)> write;
  };
  const Row rows[] = {
      {"a(ss)", [](sd_bus_message* r) { return sd_bus_message_append(r, "a(ss)", 2, "slack", "WebRTC", "vlc", "Video"); }},
      {"a{ss}", [](sd_bus_message* r) { return sd_bus_message_append(r, "a{ss}", 2, "slack", "WebRTC", "vlc", "Video"); }},
      {"aas",
       [](sd_bus_message* r) {
         // The numbers are the array lengths sd-bus expects in front of the elements: three lists
         // of 2, 3 and 1 texts. The third text of vlc's list is ignored, and the list holding only
         // "alone" makes no pair and gives no record.
         return sd_bus_message_append(r, "aas", 3, 2, "slack", "WebRTC", 3, "vlc", "Video", "extra", 1, "alone");
       }},
  };
  for (const Row& row : rows) {
    kde.on("ListInhibitions", [&](sd_bus_message* call) { FakeBusService::reply(call, row.write); });
    // These lists do not say what is inhibited, so both entries get the system type, even the one
    // whose reason is Video.
    const Records expected{record(kSystem, "slack", "WebRTC", std::nullopt, "KDE"),
                           record(kSystem, "vlc", "Video", std::nullopt, "KDE")};
    EXPECT_EQ(readUntilEqual(expected), expected) << row.form;
  }
}

// Runs outside the fixture, which would start buses. First the addresses point to sockets that do
// not exist, then the session address is unset together with the runtime directory, from which
// sd-bus would derive a default. Either way the answer is an empty list, not a missing value.
TEST(DesktopInhibitorsWithoutBusesTest, NoBusGivesNoAssertions) {
  testing::TempFolder nowhere;
  ScopedVariable systemBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "system").string());
  ScopedVariable sessionBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "session").string());
  EXPECT_EQ(PowerAssertions::system().assertions(), Records{});
  ScopedVariable noSession("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedVariable noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(PowerAssertions::system().assertions(), Records{});
  EXPECT_TRUE(MeetingProbe::capture(std::nullopt).powerAssertions.empty());
}

// A service that takes the call and never answers, and a "bus" that takes the connection
// and never speaks, cost their own budget and nothing more: the other sources still count.
TEST_F(DesktopInhibitorsTest, WhatNeverAnswersHoldsUpNothingElse) {
  FakeLogind logind(system);
  logind.set({{.what = "sleep", .who = "zoom", .why = "call", .mode = "block", .pid = 0}});
  FakeBusService gnome(session.address(), "org.gnome.SessionManager");
  gnome.on("GetInhibitors", [](sd_bus_message*) {});
  FakeKdePolicyAgent kde(session);
  kde.set({{.what = "sleep", .who = "slack", .why = "WebRTC has active PeerConnections"}});
  const Records expected{record(kSystem, "zoom", "call", std::nullopt, "logind"),
                         record(kSystem, "slack", "WebRTC has active PeerConnections", std::nullopt, "KDE")};
  EXPECT_EQ(readUntilEqual(expected), expected);

  testing::TempFolder folder;
  const std::string silent = (folder / "silent").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy leaves out its last byte, so the path ends in a null
  // character whatever its length.
  silent.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts on this socket. The kernel still completes connections into the backlog,
  // so a client gets connected and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(listener, 8), 0);
  {
    // Lives for this block only, so the last read uses the earlier session address again.
    ScopedVariable mute("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent);
    const Records logindOnly{record(kSystem, "zoom", "call", std::nullopt, "logind")};
    EXPECT_EQ(readUntilEqual(logindOnly), logindOnly);
  }
  ::close(listener);
  EXPECT_EQ(readUntilEqual(expected), expected) << "the session bus is read again";
}

TEST_F(DesktopInhibitorsTest, ABusThatGoesAwayIsReadAgainOnceBack) {
  auto logind = std::make_unique<FakeLogind>(system);
  logind->set({{.what = "sleep", .who = "zoom", .why = "call", .mode = "block", .pid = 0}});
  const Records one{record(kSystem, "zoom", "call", std::nullopt, "logind")};
  EXPECT_EQ(readUntilEqual(one), one);
  logind.reset();
  system.kill();
  EXPECT_EQ(PowerAssertions::system().assertions(), Records{});
  PrivateBus again(PrivateBus::Kind::system);
  ASSERT_TRUE(again.running()) << again.failure();
  FakeLogind back(again);
  // Differs from the first answer in holder and type, so a record kept from the dead bus could not
  // pass for a new one.
  back.set({{.what = "idle", .who = "slack", .why = "huddle", .mode = "block", .pid = 0}});
  const Records two{record(kDisplay, "slack", "huddle", std::nullopt, "logind")};
  EXPECT_EQ(readUntilEqual(two), two);
}

// Answers of the wrong shape, of great size or that cannot be delivered: each is ignored
// where it stands, and what else is there still counts.
TEST_F(DesktopInhibitorsTest, HostileAnswersAreIgnoredWithoutHarm) {
  FakeBusService logind(system.address(), "org.freedesktop.login1");
  // Answers pairs where logind's entries have six fields, so none of it can be used and logind
  // adds no record below.
  logind.on("ListInhibitors", [](sd_bus_message* call) {
    FakeBusService::reply(call, [](sd_bus_message* r) { return sd_bus_message_append(r, "a(ss)", 1, "sleep", "zoom"); });
  });
  FakeGnomeSession gnome(session);
  gnome.set({{.appID = "first", .reason = "fine", .flags = 4},
             {.appID = "second", .reason = "its flags are text", .flags = 4},
             {.appID = "third", .reason = std::string(100000, 'r'), .flags = 8}});
  // Replaces the flags answer of all three inhibitors. The object path tells which was asked: the
  // second answers the text 4 in place of a number and is dropped whole, while the first keeps 4
  // and the third 8.
  gnome.service().on("GetFlags", [](sd_bus_message* call) {
    const std::string_view path = sd_bus_message_get_path(call);
    FakeBusService::reply(call, [&](sd_bus_message* r) {
      if (path == FakeGnomeSession::path(1)) return sd_bus_message_append(r, "s", "4");
      return sd_bus_message_append(r, "u", path == FakeGnomeSession::path(2) ? 8u : 4u);
    });
  });
  FakeBusService power(session.address(), "org.freedesktop.PowerManagement");
  power.on("GetInhibitors", [](sd_bus_message* call) {
    FakeBusService::reply(call, [](sd_bus_message* r) {
      // sd-bus calls report failure as a negative number, so e stops the loop at the first one and
      // is passed on to the caller.
      int e = sd_bus_message_open_container(r, 'a', "s");
      for (int i = 0; i < 5000 && e >= 0; ++i) e = sd_bus_message_append(r, "s", ("app" + std::to_string(i)).c_str());
      return e < 0 ? e : sd_bus_message_close_container(r);
    });
  });
  // Bytes that are not UTF-8 where a text belongs: the bus refuses to pass them on.
  FakeBusService kde(session.address(), "org.kde.Solid.PowerManagement.PolicyAgent");
  kde.on("ListInhibitions", [](sd_bus_message* call) {
    FakeBusService::reply(call, [](sd_bus_message* r) {
      char* text = nullptr;
      int e = sd_bus_message_open_container(r, 'a', "(ss)");
      if (e >= 0) e = sd_bus_message_open_container(r, 'r', "ss");
      if (e >= 0) e = sd_bus_message_append(r, "s", "chrome");
      if (e >= 0) e = sd_bus_message_append_string_space(r, 4, &text);
      if (e >= 0) std::memcpy(text, "\xff\xfe\xc0\x80", 4);
      if (e >= 0) e = sd_bus_message_close_container(r);
      return e < 0 ? e : sd_bus_message_close_container(r);
    });
  });

  ASSERT_TRUE(logind.ready() && gnome.ready() && power.ready() && kde.ready());

  // Read until every source that answers sensibly is in: a loaded machine may let one read
  // miss a source's budget, and the long list alone already passes any lower count.
  const Records read = readUntil([](const Records& r) { return r.size() >= 2u + 256u; });
  // Has to stop the test here, since the indexed reads below need these 258 entries. The second
  // GNOME inhibitor, the logind pairs and the KDE text add nothing to the count.
  ASSERT_EQ(read.size(), 2u + 256u) << "two GNOME inhibitors and the first 256 names of the long list";
  EXPECT_EQ(read[0], record(kSystem, "first", "fine", std::nullopt, "GNOME"));
  // Position 1 holds the third inhibitor, because the second was dropped; its 100000 characters
  // come back as 512.
  EXPECT_EQ(read[1], record(kDisplay, "third", std::string(512, 'r'), std::nullopt, "GNOME"))
      << "a long reason is cut";
  EXPECT_EQ(read[2], record(kSystem, "app0", "", std::nullopt, "PowerManagement"));
  // Counting starts at app0, so the 256th and last name kept is app255.
  EXPECT_EQ(read.back(), record(kSystem, "app255", "", std::nullopt, "PowerManagement"));
}

}  // namespace
}  // namespace vorn
