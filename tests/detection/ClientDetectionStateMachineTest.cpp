/*
 * Feeds timed presence samples to a client detection state machine and compares the events each
 * call returns, rendered as text, and the phase it is left in. A meeting is reported only after in
 * samples have lasted the debounce, and its end only after out samples have lasted the grace, so
 * many cases sit on or just beside those limits. Instants are supplied by the test, which can jump
 * ahead or back without waiting. Each case builds its own machine, since the phase carries over
 * between samples.
 */
#include <gtest/gtest.h>

#include "DetectionTestSupport.hpp"
#include "Engines/Detection/ClientDetectionStateMachine.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"

namespace vorn {
namespace {

using testing::at;
using testing::describe;
using Machine = ClientDetectionStateMachine;
using Phase = Machine::Phase;
using Events = std::vector<std::string>;
using namespace std::chrono_literals;

// Both of these count as in and differ only in the sharing flag; the two below count as out,
// whichever of them arrives.
const ClientMeetingPresence kIn = ClientMeetingPresence::inMeeting{false};
const ClientMeetingPresence kSharing = ClientMeetingPresence::inMeeting{true};
const ClientMeetingPresence kAbsent = ClientMeetingPresence::absent{};
const ClientMeetingPresence kPresent = ClientMeetingPresence::present{};

std::string name(const ClientMeetingPresence& p) {
  if (const auto* m = p.as<ClientMeetingPresence::inMeeting>()) return m->sharing ? "in(sharing)" : "in";
  return p.is<ClientMeetingPresence::absent>() ? "absent" : "present";
}

// Every row of the transition table, from a machine put into the row's phase, with the
// sample taken at exactly the boundary or just inside it. Debounce 2.5 s, grace 10 s.
TEST(ClientDetectionStateMachineTest, EveryTransitionRow) {
  struct Row {
    const char* row;
    Phase from;
    ClientMeetingPresence sample;
    double now;
    Phase to;
    Events events;
  };
  // Limits are inclusive: 2.5 - 0 reaches the 2.5 s debounce and joins, 2.499 does not. When a
  // sample predates the start of the phase, as 1 against 5, the elapsed time is -4, so nothing is
  // due and the stored start stays 5 rather than moving back to 1. Where two events are due,
  // sharing opens after the join and closes before the leave.
  const Row rows[] = {
      {"idle + in, debounce pending", Phase::idle{}, kSharing, 0, Phase::joining{at(0)}, {}},
      {"idle + absent", Phase::idle{}, kAbsent, 0, Phase::idle{}, {}},
      {"idle + present", Phase::idle{}, kPresent, 0, Phase::idle{}, {}},
      {"joining + in at exactly the debounce", Phase::joining{at(0)}, kIn, 2.5, Phase::joined{false}, {"joined(zoom)"}},
      {"joining + sharing at the debounce", Phase::joining{at(0)}, kSharing, 2.5, Phase::joined{true},
       {"joined(zoom)", "sharingStarted(zoom)"}},
      {"joining + in just before the debounce", Phase::joining{at(0)}, kSharing, 2.499, Phase::joining{at(0)}, {}},
      {"joining + absent", Phase::joining{at(0)}, kAbsent, 100, Phase::idle{}, {}},
      {"joining + present", Phase::joining{at(0)}, kPresent, 1, Phase::idle{}, {}},
      {"joined + same sharing", Phase::joined{true}, kSharing, 5, Phase::joined{true}, {}},
      {"joined + sharing starts", Phase::joined{false}, kSharing, 5, Phase::joined{true}, {"sharingStarted(zoom)"}},
      {"joined + sharing stops", Phase::joined{true}, kIn, 5, Phase::joined{false}, {"sharingStopped(zoom)"}},
      {"joined + out", Phase::joined{true}, kPresent, 5, (Phase::leaving{true, at(5)}), {}},
      {"leaving + in, same sharing", (Phase::leaving{true, at(0)}), kSharing, 9, Phase::joined{true}, {}},
      {"leaving + in, sharing starts", (Phase::leaving{false, at(0)}), kSharing, 9, Phase::joined{true},
       {"sharingStarted(zoom)"}},
      {"leaving + in, sharing stops", (Phase::leaving{true, at(0)}), kIn, 9, Phase::joined{false},
       {"sharingStopped(zoom)"}},
      {"leaving + out at exactly the grace", (Phase::leaving{false, at(0)}), kAbsent, 10, Phase::idle{}, {"left(zoom)"}},
      {"leaving + out at the grace, sharing", (Phase::leaving{true, at(0)}), kPresent, 10, Phase::idle{},
       {"sharingStopped(zoom)", "left(zoom)"}},
      {"leaving + out just before the grace", (Phase::leaving{true, at(0)}), kAbsent, 9.999,
       (Phase::leaving{true, at(0)}), {}},
      {"leaving + out before its start", (Phase::leaving{false, at(5)}), kAbsent, 1, (Phase::leaving{false, at(5)}), {}},
      {"joining + in before its start", Phase::joining{at(5)}, kIn, 1, Phase::joining{at(5)}, {}},
  };
  for (const Row& row : rows) {
    Machine machine(MeetingSource::zoom, 2500ms, 10s);
    // Drive the machine into the row's phase through its own transitions.
    if (const auto* j = row.from.as<Phase::joining>()) {
      machine.ingest(kIn, j->since);
    } else if (const auto* j = row.from.as<Phase::joined>()) {
      // The pair lies 50 s apart, well past the debounce, so the second sample completes the join,
      // and both come before any instant used in the rows.
      machine.ingest(j->sharing ? kSharing : kIn, at(-100));
      machine.ingest(j->sharing ? kSharing : kIn, at(-50));
    } else if (const auto* l = row.from.as<Phase::leaving>()) {
      machine.ingest(l->sharing ? kSharing : kIn, at(-100));
      machine.ingest(l->sharing ? kSharing : kIn, at(-50));
      // The first out sample after a join fixes the start of the grace, so it has to carry exactly
      // the row's instant.
      machine.ingest(kAbsent, l->since);
    }
    ASSERT_EQ(machine.phase(), row.from) << row.row;
    EXPECT_EQ(describe(machine.ingest(row.sample, at(row.now))), row.events) << row.row << " / " << name(row.sample);
    EXPECT_EQ(machine.phase(), row.to) << row.row;
  }
}

// A debounce of 0 s is met by the very sample that starts it, so join and sharing come out of one
// call. The leave still takes two samples, because the first out sample only enters the leaving
// phase; the second, at the same instant 1, finds 0 s elapsed, which meets the grace.
TEST(ClientDetectionStateMachineTest, ZeroDurationsReportTheJoinAtOnceButTheLeaveOnTheSecondOutSample) {
  Machine machine(MeetingSource::feishu, 0s, 0s);
  EXPECT_EQ(describe(machine.ingest(kSharing, at(0))), (Events{"joined(feishu)", "sharingStarted(feishu)"}));
  EXPECT_EQ(machine.phase(), Phase::joined{true});
  EXPECT_TRUE(machine.ingest(kAbsent, at(1)).empty());
  EXPECT_EQ(describe(machine.ingest(kAbsent, at(1))), (Events{"sharingStopped(feishu)", "left(feishu)"}));
}

TEST(ClientDetectionStateMachineTest, DebounceRunsFromTheFirstSampleAndOneOutSampleDropsTheRun) {
  Machine machine(MeetingSource::teams, 2500ms, 10s);
  machine.ingest(kSharing, at(0));
  machine.ingest(kIn, at(1));
  machine.ingest(kSharing, at(2));
  // The sharing flag of the completing sample wins; those in between are forgotten.
  EXPECT_EQ(describe(machine.ingest(kIn, at(2.5))), (Events{"joined(teams)"}));

  Machine dropped(MeetingSource::teams, 2500ms, 10s);
  dropped.ingest(kIn, at(0));
  dropped.ingest(kIn, at(2));
  // This out sample ends the run begun at 0. Were it ignored, the sample at 3 would be 3 s into
  // that run and would report a join; instead the count restarts, and 5.5 - 3 = 2.5 completes it.
  dropped.ingest(kPresent, at(2.2));
  EXPECT_TRUE(dropped.ingest(kIn, at(3)).empty()) << "a new run starts at 3";
  EXPECT_EQ(dropped.phase(), Phase::joining{at(3)});
  EXPECT_EQ(describe(dropped.ingest(kIn, at(5.5))), (Events{"joined(teams)"}));
}

TEST(ClientDetectionStateMachineTest, ReturningDuringGraceResumesWithoutANewJoin) {
  Machine machine(MeetingSource::slack, 2500ms, 10s);
  machine.ingest(kIn, at(0));
  machine.ingest(kIn, at(3));
  machine.ingest(kAbsent, at(4));
  EXPECT_TRUE(machine.ingest(kIn, at(13)).empty());
  EXPECT_EQ(machine.phase(), Phase::joined{false});
  // The grace starts again from the next out sample.
  machine.ingest(kAbsent, at(20));
  // Measured from 20 this is 9 s, one short; counted from the first absence at 4 it would long be
  // due.
  EXPECT_TRUE(machine.ingest(kAbsent, at(29)).empty());
  EXPECT_EQ(describe(machine.ingest(kAbsent, at(30))), (Events{"left(slack)"}));
}

// A flush ends things at once, without waiting for the grace. A join still in its debounce was
// never announced, so closing it must not produce a left event without its joined.
TEST(ClientDetectionStateMachineTest, FlushClosesOnlyAReportedMeeting) {
  struct Row {
    const char* row;
    std::vector<std::pair<ClientMeetingPresence, double>> samples;
    Events events;
  };
  const Row rows[] = {
      {"idle", {}, {}},
      {"joining", {{kSharing, 0}}, {}},
      {"joined, not sharing", {{kIn, 0}, {kIn, 3}}, {"left(zoom)"}},
      {"joined, sharing", {{kSharing, 0}, {kSharing, 3}}, {"sharingStopped(zoom)", "left(zoom)"}},
      {"leaving, sharing", {{kSharing, 0}, {kSharing, 3}, {kAbsent, 4}}, {"sharingStopped(zoom)", "left(zoom)"}},
  };
  for (const Row& row : rows) {
    Machine machine(MeetingSource::zoom, 2500ms, 10s);
    for (const auto& [sample, t] : row.samples) machine.ingest(sample, at(t));
    EXPECT_EQ(describe(machine.flush()), row.events) << row.row;
    EXPECT_EQ(machine.phase(), Phase::idle{}) << row.row;
    EXPECT_TRUE(machine.flush().empty()) << row.row;
  }
}

// A long pseudo-random walk of samples and instants (some going backwards) never breaks
// the production rules: joined, alternating sharing events starting with started, left
// (preceded by stopped while sharing).
TEST(ClientDetectionStateMachineTest, EventsAlwaysFollowTheProductionRules) {
  Machine machine(MeetingSource::chrome, 5s, 10s);
  std::uint32_t seed = 12345;
  const auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  const ClientMeetingPresence samples[] = {kIn, kSharing, kAbsent, kPresent};
  double t = 0;
  // What a listener would believe from the events alone; the checks compare each event with this,
  // not with the machine's phase.
  bool inMeeting = false;
  bool sharing = false;
  int joins = 0;
  for (int i = 0; i < 20000; ++i) {
    // Steps run from -0.2 s to 3.799 s, so about one in twenty goes backwards, while reaching the
    // 5 s debounce takes several in samples in a row.
    t += static_cast<double>(next() % 4000) / 1000.0 - 0.2;
    auto events = i % 997 == 0 ? machine.flush() : machine.ingest(samples[next() % 4], at(t));
    for (const DetectionEvent& e : events) {
      if (e.is<DetectionEvent::joined>()) {
        ASSERT_FALSE(inMeeting) << i;
        inMeeting = true;
        ++joins;
      } else if (e.is<DetectionEvent::sharingStarted>()) {
        ASSERT_TRUE(inMeeting && !sharing) << i;
        sharing = true;
      } else if (e.is<DetectionEvent::sharingStopped>()) {
        ASSERT_TRUE(inMeeting && sharing) << i;
        sharing = false;
      } else {
        ASSERT_TRUE(inMeeting && !sharing) << i;
        inMeeting = false;
      }
      ASSERT_EQ(e.source(), MeetingSource::chrome);
    }
  }
  // Without joins the checks in the loop would hold trivially, so the walk has to have produced a
  // good number of them.
  EXPECT_GT(joins, 10);
}

TEST(ClientDetectionStateMachineTest, TakesSourceAndDurationsFromAProfile) {
  const Machine machine(MeetingClientCatalog::chrome());
  EXPECT_EQ(machine.source(), MeetingSource::chrome);
  EXPECT_EQ(machine.joinDebounce(), 5s);
  EXPECT_EQ(machine.grace(), 10s);
  EXPECT_EQ(machine.phase(), Phase::idle{});
}

}  // namespace
}  // namespace vorn
