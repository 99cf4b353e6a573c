// The process-tap recorder, the output route and the audio source catalogue over a
// scripted sound system.

#include <gtest/gtest.h>

#include "Audio/AudioOutputRoute.hpp"
#include "Audio/AudioSourceCatalog.hpp"
#include "Audio/ProcessTapRecorder.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSystemAudio.hpp"

namespace vorn {
namespace {

using TapError = ProcessTapRecorder::TapError;
using Mode = ProcessTapRecorder::Mode;

// The arguments do not follow the order of the struct's fields: the bundle comes before the pid
// here, while the struct has the pid first. A process counts as playing unless a test says
// otherwise.
SystemAudioProcess process(std::uint32_t id, std::string bundle, std::int32_t pid, bool playing = true) {
  return {.objectID = id, .pid = pid, .bundleID = std::move(bundle), .isRunningOutput = playing};
}

class ProcessTapRecorderTest : public ::testing::Test {
 protected:
  // The program under test is pid 500. Tests that list a process with this pid mean one of the
  // program's own.
  ProcessTapRecorderTest() { info.pid = 500; }

  // Members are destroyed in reverse order, so each fake has to be declared before the scope
  // object that refers to it.
  FakeSystemAudio system;
  ScopedSystemAudio scopedSystem{system};
  FakeProcessInfo info;
  ScopedProcessInfo scopedInfo{info};
};

TEST_F(ProcessTapRecorderTest, AGroupIsEveryProcessWhoseBundleContainsThePrefixInAnyCase) {
  // The listing mixes the cases that matter for a group: process 2 is silent but still belongs to
  // it, process 4 has no bundle and must match nothing, and process 5 differs from process 1 in
  // case alone.
  system.setProcesses({process(1, "us.zoom.xos", 10), process(2, "us.zoom.xos.helper", 11, false),
                       process(3, "com.other", 12), process(4, "", 13), process(5, "US.ZOOM.XOS", 14)});
  struct Row {
    std::string prefix;
    std::vector<std::uint32_t> chosen;
  };
  // The text may stand anywhere in the bundle: "zoom" is found in the middle of "us.zoom.xos", and
  // "xos.helper" at the end of process 2's bundle alone. The chosen IDs are expected in the order
  // of the listing.
  const Row rows[] = {
      {"us.zoom.xos", {1, 2, 5}}, {"Us.Zoom", {1, 2, 5}}, {"zoom", {1, 2, 5}}, {"xos.helper", {2}}, {"other", {3}},
  };
  for (const Row& row : rows) {
    ProcessTapRecorder recorder;
    recorder.start(Mode::processGroup{row.prefix});
    // The record of starts grows by one with each row, so the newest entry belongs to this row's
    // recorder.
    EXPECT_EQ(system.starts().back().processes, row.chosen) << row.prefix;
    EXPECT_FALSE(system.starts().back().systemWide);
    EXPECT_TRUE(recorder.isRunning());
  }
}

TEST_F(ProcessTapRecorderTest, AGroupWithoutAProcessFailsBeforeAnythingIsMade) {
  system.setProcesses({process(1, "com.other", 10)});
  ProcessTapRecorder recorder;
  // Caught by hand rather than with EXPECT_THROW, because the error's payload is compared too: it
  // has to carry the prefix that found nothing.
  try {
    recorder.start(Mode::processGroup{"com.example.app"});
    FAIL();
  } catch (const TapError& error) {
    EXPECT_EQ(error, TapError(TapError::noMatchingProcess{"com.example.app"}));
  }
  // No start was recorded, so the group is resolved before the platform is asked for a tap.
  EXPECT_TRUE(system.starts().empty());
  EXPECT_FALSE(recorder.isRunning());
}

TEST_F(ProcessTapRecorderTest, SystemWideLeavesOutThisProgramsOwnProcessesIfAny) {
  system.setProcesses({process(1, "com.other", 10)});
  ProcessTapRecorder recorder;
  recorder.start(Mode::systemWideExcludingSelf{});
  EXPECT_TRUE(system.starts().back().systemWide);
  EXPECT_TRUE(system.starts().back().excluding.empty()) << "no audio process of our own: nothing left out";
  recorder.stop();
  // Two audio objects share pid 500 and have no bundle, so they can be recognised by pid alone,
  // and both IDs must be left out. The other program's process 1 stays in the recording.
  system.setProcesses({process(1, "com.other", 10), process(7, "", 500), process(8, "", 500)});
  // The same recorder starts again after a stop, and the exclusions come from the listing as it is
  // now, not from the first start.
  recorder.start(Mode::systemWideExcludingSelf{});
  EXPECT_EQ(system.starts().back().excluding, (std::vector<std::uint32_t>{7, 8}));
}

TEST_F(ProcessTapRecorderTest, PlatformFailuresBecomeTheTapErrorsOfTheirStep) {
  using Kind = SystemAudioError::Kind;
  // Each row scripts one failure and names the error that start() has to turn it into. The
  // platform's status number is carried through where the error has room for one, as 9 is for the
  // stream; badFormat drops it.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    TapError expected;
  };
  const Row rows[] = {
      {"listing", [&] { system.failListing(6); }, TapError(TapError::osStatus{"ProcessObjectList", 6})},
      {"refused", [&] { system.failTapStarts(SystemAudioError(Kind::accessDenied, 1, "no")); },
       TapError(TapError::osStatus{"CreateProcessTap(需要系统音频录制权限)", 1})},
      {"stream", [&] { system.failTapStarts(SystemAudioError(Kind::streamFailed, 9, "no")); },
       TapError(TapError::osStatus{"AudioDeviceStart", 9})},
      {"format from the platform", [&] { system.failTapStarts(SystemAudioError(Kind::badFormat, 19, "no")); },
       TapError(TapError::badFormat{})},
      {"no rate",
       [&] {
         // Clears the start failure scripted by the row before. That row expects badFormat as
         // well, so a failure left in place could pass here without the zero rate ever being
         // looked at. The next row relies on this clearing too.
         system.failTapStarts(std::nullopt);
         system.setFormat({0, 2});
       },
       TapError(TapError::badFormat{})},
      {"no channels", [&] { system.setFormat({48000, 0}); }, TapError(TapError::badFormat{})},
  };
  for (const Row& row : rows) {
    // The processes are set before arrange() runs, so the row's own script is the last word before
    // the start.
    system.setProcesses({process(1, "us.zoom.xos", 10)});
    row.arrange();
    ProcessTapRecorder recorder;
    try {
      recorder.start(Mode::systemWideExcludingSelf{});
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the test.
      ADD_FAILURE() << row.name << ": started";
    } catch (const TapError& error) {
      EXPECT_EQ(error, row.expected) << row.name << ": " << error.what();
    }
    EXPECT_FALSE(recorder.isRunning()) << row.name;
    EXPECT_FALSE(system.tapRunning()) << row.name << ": a failed start leaves nothing running";
    recorder.stop();  // safe after a failed start
  }
}

TEST_F(ProcessTapRecorderTest, BuffersReachTheRingAsMonoWithTheFirstTimedBufferAsAnchor) {
  system.setProcesses({process(1, "us.zoom.xos", 10)});
  system.setFormat({44100, 2});
  ProcessTapRecorder recorder;
  // Before a start there is no tap format to take a rate from, so the recorder reports 48000.
  // After the start it reports the tap's own rate.
  EXPECT_EQ(recorder.sampleRate(), 48000);
  recorder.stop();  // never started: nothing to do
  recorder.start(Mode::processGroup{"us.zoom"});
  EXPECT_EQ(recorder.sampleRate(), 44100);
  // Four floats are two stereo frames. They enter the ring without a time, and the next buffer has
  // to account for them.
  ASSERT_TRUE(system.deliver({0.5f, 0.0f, 0.25f, 0.25f}, std::nullopt));
  EXPECT_EQ(recorder.anchor().value(), 0u) << "an untimed buffer sets no anchor";
  ASSERT_TRUE(system.deliver({1.0f, 1.0f}, 777'000'000));
  ASSERT_TRUE(system.deliver({1.0f, 1.0f}, 999'000'000));
  // Two frames are already in the ring when the first timed buffer arrives, so the ring's first
  // sample is 2 / 44100 s older than that buffer: 45,351.47 ns, cut to 45,351. The later buffer at
  // 999'000'000 does not move the anchor.
  EXPECT_EQ(recorder.anchor().value(), 777'000'000u - 45'351u) << "the first sample's time: two frames at 44.1 kHz earlier";
  std::int16_t samples[8] = {};
  // read() counts in bytes: four mono frames of two bytes each make 8, though the array has room
  // for 16.
  EXPECT_EQ(recorder.context().read(samples, sizeof samples), 8u);
  EXPECT_EQ(samples[0], 8192);  // (0.5 + 0) / 2
  EXPECT_EQ(samples[1], 8192);
  // Full scale on both channels averages to 1.0, which becomes 32767, the largest value a 16-bit
  // sample can hold.
  EXPECT_EQ(samples[2], 32767);
  recorder.stop();
  recorder.stop();
  EXPECT_FALSE(system.deliver({1.0f, 1.0f}, 1)) << "no tap after stop";
}

// An application's tap that hands out a live view has it in a ring of its own, beside the
// track's, anchored by its own first buffer and read by its index in the view; a
// system-wide tap, whose track is live already, hands none out, and is not asked for one.
TEST_F(ProcessTapRecorderTest, AnApplicationsLiveViewReachesARingOfItsOwn) {
  system.setProcesses({process(1, "us.zoom.xos", 10)});
  system.setLiveView(true);
  ProcessTapRecorder recorder;
  recorder.start(Mode::processGroup{"us.zoom"});
  EXPECT_TRUE(recorder.hasLiveView());
  // Six floats are three stereo frames, which the two reads below take as two and then one.
  ASSERT_TRUE(system.deliverLive({0.5f, 0.0f, 1.0f, 1.0f, 0.25f, 0.25f}, 480'000'000));
  ASSERT_TRUE(system.deliver({1.0f, 1.0f}, 500'000'000));
  EXPECT_EQ(recorder.liveAnchor().value(), 480'000'000u);
  EXPECT_EQ(recorder.anchor().value(), 500'000'000u) << "each ring its own anchor";
  std::int16_t samples[4] = {};
  // Starts at -1 so that the 0 checked below can only have been written by readLive().
  std::int64_t first = -1;
  // readLive() takes and returns frames, unlike the track ring's read(), which deals in bytes.
  EXPECT_EQ(recorder.readLive(samples, 2, first), 2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(samples[0], 8192);
  EXPECT_EQ(samples[1], 32767);
  // Four frames are asked for and one is left, so the read comes back short, and its first index
  // is 2 because frames 0 and 1 are already taken.
  EXPECT_EQ(recorder.readLive(samples, 4, first), 1);
  EXPECT_EQ(first, 2) << "read on from where the last read ended";
  EXPECT_EQ(recorder.context().read(samples, sizeof samples), 2u) << "the track's ring has the track's frame alone";
  recorder.stop();
  EXPECT_TRUE(recorder.hasLiveView()) << "kept after the stop, for the last passes";

  ProcessTapRecorder everything;
  everything.start(Mode::systemWideExcludingSelf{});
  EXPECT_FALSE(everything.hasLiveView());
  EXPECT_FALSE(system.starts().back().live) << "a system-wide tap is not asked for a live view";
}

// A tap whose stop fails is released all the same: it delivers nothing more, so what the
// ring holds and owes is its reader's alone, and what it left out is still counted.
TEST_F(ProcessTapRecorderTest, ATapWhoseStopFailsIsReleasedAllTheSame) {
  system.setProcesses({process(1, "us.zoom.xos", 10)});
  ProcessTapRecorder recorder;
  recorder.start(Mode::processGroup{"us.zoom"});
  ASSERT_TRUE(system.dropFrames(480));
  system.setStopHook([] { throw std::runtime_error("the sound server failed"); });
  // The platform's exception reaches the caller unchanged, yet by then the recorder must already
  // have let go of the tap, as the checks below show.
  EXPECT_THROW(recorder.stop(), std::runtime_error);
  EXPECT_FALSE(recorder.isRunning());
  EXPECT_FALSE(system.deliver({1.0f, 1.0f}, 1)) << "no tap after a failed stop";
  // The 480 frames dropped before the stop are still there to be collected after it.
  EXPECT_EQ(recorder.takeDroppedFrames(), 480);
  recorder.stop();  // nothing more to do
}

// The system track's ring holds the longest catch-up the tap can deliver at once, at the
// tap's rate, whether the output chose it or the recorder asked for it; a ring that cannot
// be had fails the start and leaves nothing running.
TEST_F(ProcessTapRecorderTest, TheRingHoldsTheLongestCatchUpAtTheTapsRate) {
  system.setProcesses({process(1, "us.zoom.xos", 10)});
  constexpr std::size_t kMiB = 1 << 20;
  // The outputRate is the rate the fake reports. Where asked is set, that rate sizes the ring
  // instead, as in the last row, where 96000 over a 48000 output needs 8 MiB.
  struct Row {
    double outputRate;
    std::optional<double> asked;
    std::size_t ringBytes;
  };
  // The sizes go up in powers of two. At 48000 Hz, 4 MiB is 2,097,152 samples of two bytes, or
  // about 43.7 s; half of that would last about 21.8 s.
  const Row rows[] = {
      {8000, std::nullopt, 2 * kMiB},  // never less than the microphone's
      {16000, std::nullopt, 2 * kMiB},
      {44100, std::nullopt, 4 * kMiB},
      {48000, std::nullopt, 4 * kMiB},
      {96000, std::nullopt, 8 * kMiB},
      {192000, std::nullopt, 16 * kMiB},
      {48000, 96000, 8 * kMiB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outputRate);
    system.setFormat({row.outputRate, 2});
    ProcessTapRecorder recorder;
    // A recorder has a ring of the default size before it starts; start() gives it the size its
    // rate calls for.
    EXPECT_EQ(recorder.context().capacity(), CaptureRingContext::kRingBytes);
    recorder.start(Mode::processGroup{"us.zoom"}, row.asked);
    EXPECT_EQ(recorder.context().capacity(), row.ringBytes);
    const double rate = row.asked.value_or(row.outputRate);
    // Bytes divided by 2 are mono samples, and samples divided by the rate are seconds.
    EXPECT_GE(static_cast<double>(row.ringBytes) / 2 / rate, SystemAudioTap::kLongestCatchUpSeconds);
  }

  // At 1e300 Hz no memory could hold the ring, whether the rate comes from the output or from the
  // caller. The std::bad_alloc passes through as it is and is not turned into a TapError.
  for (const std::optional<double> asked : {std::optional<double>(), std::optional<double>(1e300)}) {
    system.setFormat({1e300, 2});
    ProcessTapRecorder recorder;
    EXPECT_THROW(recorder.start(Mode::processGroup{"us.zoom"}, asked), std::bad_alloc);
    EXPECT_FALSE(recorder.isRunning());
    EXPECT_FALSE(system.tapRunning());
  }
}

TEST_F(ProcessTapRecorderTest, TheOutputRouteIsPrivateForHeadphonesHeadsetsAndBluetooth) {
  using Port = SystemAudioOutput::Port;
  struct Row {
    std::optional<SystemAudioOutput> output;
    bool expected;
  };
  const Row rows[] = {
      {SystemAudioOutput{Port::headphones, "pci"}, true},
      {SystemAudioOutput{Port::headset, "usb"}, true},
      {SystemAudioOutput{Port::speaker, "pci"}, false},
      {SystemAudioOutput{Port::speaker, "bluetooth"}, false},  // the port decides first
      {SystemAudioOutput{Port::other, "bluetooth"}, true},      // no port: the bus decides
      {SystemAudioOutput{Port::other, "usb"}, false},
      {SystemAudioOutput{Port::other, ""}, false},
      {std::nullopt, false},  // no default output
  };
  for (const Row& row : rows) {
    // The route is asked for through a static call with nothing kept between rows, so each answer
    // has to follow the output set just before it.
    system.setOutput(row.output);
    EXPECT_EQ(AudioOutputRoute::isPrivateListening(), row.expected)
        << (row.output ? static_cast<int>(row.output->port) : -1) << " " << (row.output ? row.output->bus : "none");
  }
}

TEST_F(ProcessTapRecorderTest, TheCatalogueListsEachPlayingApplicationOnceWithItsFirstPid) {
  using App = AudioSourceCatalog::AudioApp;
  system.setProcesses({
      process(1, "com.google.Chrome", 20),
      process(2, "com.google.Chrome", 21),             // another tab: the first pid stays
      process(3, "us.zoom.xos", 30, false),            // opened audio, not playing
      process(4, "", 40),                              // no bundle identifier
      process(5, "com.vorn.app", 500),                 // this program
      process(6, "us.zoom.xos", 31),                   // playing after a silent one
      process(7, "com.tinyspeck.slackmacgap", -1),     // pid unreadable
  });
  // Applications come in listing order. Zoom appears with pid 31 because its silent entry with pid
  // 30 is passed over, and an unreadable pid of -1 does not cost an application its place.
  EXPECT_EQ(AudioSourceCatalog::appsPlayingAudio(),
            (std::vector<App>{{"com.google.Chrome", 20}, {"us.zoom.xos", 31}, {"com.tinyspeck.slackmacgap", -1}}));
  system.failListing(6);
  // A listing that fails gives an empty catalogue here, where the recorder's start() throws for
  // the same failure.
  EXPECT_TRUE(AudioSourceCatalog::appsPlayingAudio().empty());
}

}  // namespace
}  // namespace vorn
