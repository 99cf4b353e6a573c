// The listening file: real segment files and imports mixed through the real encoder and
// decoded again to hear the result, or through a writer that keeps the samples to check
// the mix exactly; the anchors and the pauses between them, the gains, the choice of
// files, failures and the gate.

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "Audio/LoudnessMeter.hpp"
#include "Audio/Manifest.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Audio/TrackStream.hpp"
#include "AudioFixtures.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/Fake/FakeAACFileWriter.hpp"
#include "Platform/Fake/FakeHostClock.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace Mixdown = PlaybackMixdown;
using testing::TempFolder;
using testing::tone;

// An empty name means the file could not be opened or has no stream. A failed avformat_open_input
// frees the context itself, so the early return leaks nothing.
std::string codecOf(const fs::path& file) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return "";
  avformat_find_stream_info(format, nullptr);
  // Copied into a string before the context is closed; only the first stream is looked at.
  std::string name = format->nb_streams ? avcodec_get_name(format->streams[0]->codecpar->codec_id) : "";
  avformat_close_input(&format);
  return name;
}

// Returns the size when all samples are zero, so a silent channel shows up as an onset at its very
// end.
std::size_t firstNonZero(const std::vector<float>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0.0f) return i;
  }
  return samples.size();
}

// Each test gets a meeting folder of its own under a temporary folder, laid out as the mixdown
// expects: the audio folder with its journal, and the listening file beside it. The fake writer
// takes effect only where a test installs it; elsewhere the real encoder runs.
class MixdownTest : public ::testing::Test {
 protected:
  fs::path meeting() const { return temp.path() / "meeting"; }
  fs::path audio() const { return meeting() / "audio"; }
  fs::path output() const { return meeting() / "playback.m4a"; }
  fs::path temporary() const { return meeting() / "playback.m4a.partial.m4a"; }

  // Adds to the journal in the order of the calls. That order counts in tests where a line's
  // place, not its time, decides the offset.
  void anchor(const char* track, std::uint64_t hostTime) {
    Manifest::append(audio(), Manifest::anchorLine(track, hostTime), false);
  }
  // Replaces the whole journal with raw text, so a test can write lines that Manifest would not
  // produce.
  void manifest(const std::string& text) {
    fs::create_directories(audio());
    std::ofstream(audio() / "manifest.jsonl", std::ios::binary) << text;
  }

  // Mixes through the keeping writer; the channels written.
  std::vector<std::vector<float>> mixKept() {
    // Installed for this call only. The samples are looked up under the temporary name, since the
    // mix is written there and takes its final name when it is done.
    ScopedAACFileWriter scoped(writer);
    EXPECT_EQ(Mixdown::ensurePlaybackFileSerialized(audio()), output());
    auto written = writer.written(temporary());
    EXPECT_TRUE(written && written->closed);
    EXPECT_EQ(written->settings, (AACSettings{48000, 2, 128000}));
    // The expectation above does not stop the test, so a missing file gives an empty list here
    // instead of a null dereference.
    return written ? written->channels : std::vector<std::vector<float>>{};
  }

  TempFolder temp;
  FakeAACFileWriter writer;
};

TEST_F(MixdownTest, TwoTracksAlignedByTheirAnchorsBecomeOneStereoAACFile) {
  // With a time base of 1/1 a host tick is a nanosecond, so the anchors below lie 2 s apart and
  // the system track is delayed by 2 s: 2 + 2 = 4 s in all.
  FakeHostClock clock(1, HostTimeBase{1, 1});
  ScopedHostClock scopedClock(clock);
  testing::writeSegment(audio() / "track-mic-0000.caf", tone(440, 0.3, 2));
  testing::writeSegment(audio() / "track-sys-0000.caf", tone(880, 0.3, 2), 48000, /*flac=*/true);
  anchor("mic", 1'000'000'000);
  anchor("sys", 3'000'000'000);

  ASSERT_EQ(Mixdown::ensurePlaybackFileSerialized(audio()), output());
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(codecOf(output()), "aac");
  auto file = AudioFileReader::system().open(output());
  EXPECT_EQ(file->processingFormat(), (AudioProcessingFormat{48000, 2}));
  EXPECT_EQ(file->length(), 4 * 48000);  // the longer track, delayed

  // The microphone plays alone for two seconds, left of centre; then the system audio,
  // right of centre. Both tones were equally loud, so their gains are equal.
  const auto channels = testing::decodeChannels(output());
  const float g = Mixdown::gain({audio() / "track-mic-0000.caf"});
  const double mic = 0.3 * g, sys = 0.3 * g;
  // The windows cover 0.25 to 1.75 s and 2.25 to 3.75 s. They stay clear of the change at 2 s and
  // of both ends, where the lossy codec smears the tones.
  const std::size_t early = 12000, late = 108000, span = 72000;
  // With two tracks, each goes into its near channel at 0.85 and into the far one at 0.35.
  EXPECT_NEAR(testing::amplitudeAt(channels[0], 440, early, span), 0.85 * mic, 0.02);
  EXPECT_NEAR(testing::amplitudeAt(channels[1], 440, early, span), 0.35 * mic, 0.02);
  EXPECT_LT(testing::amplitudeAt(channels[0], 880, early, span), 0.01);
  EXPECT_NEAR(testing::amplitudeAt(channels[0], 880, late, span), 0.35 * sys, 0.02);
  EXPECT_NEAR(testing::amplitudeAt(channels[1], 880, late, span), 0.85 * sys, 0.02);
  EXPECT_LT(testing::amplitudeAt(channels[1], 440, late, span), 0.01);

  // Made once: a second call returns the file as it stands, whatever it holds.
  const std::string made = testing::readFile(output());
  const auto modified = fs::last_write_time(output());
  EXPECT_EQ(Mixdown::ensurePlaybackFileSerialized(audio()), output());
  EXPECT_EQ(testing::readFile(output()), made);
  EXPECT_EQ(fs::last_write_time(output()), modified);
}

TEST_F(MixdownTest, ALoneTrackIsCentredAndAnEarlierAnchorStillDelaysIt) {
  FakeHostClock clock(1, HostTimeBase{1, 1});
  ScopedHostClock scopedClock(clock);
  const auto mic = tone(300, 0.2, 1);
  testing::writeSegment(audio() / "track-mic-0000.caf", mic);
  // No system segment exists, only its anchor. The microphone began 0.5 s later, so the mix still
  // opens with 0.5 × 48000 = 24000 zero samples.
  anchor("sys", 1'000'000'000);
  anchor("mic", 1'500'000'000);  // the microphone started half a second after the system

  const auto channels = mixKept();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0], channels[1]);
  ASSERT_EQ(channels[0].size(), 24000 + 48000u);
  const float g = Mixdown::gain({audio() / "track-mic-0000.caf"});
  // Compares with the segment as decoded rather than with the tone, since storing the samples may
  // round them.
  const auto decoded = Mixdown::TrackStream::decodeMono(audio() / "track-mic-0000.caf", 48000);
  for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(channels[0][i], 0.0f) << i;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // The comparison is exact, so the order of the products matters: the loudness gain first, then
    // the 0.85 of a lone track, then the soft clip. Float products grouped differently can differ
    // in the last bit.
    ASSERT_EQ(channels[0][24000 + i], Mixdown::softClip(0.85f * (g * decoded[i]))) << i;
  }
}

TEST_F(MixdownTest, OnlySystemAudioIsCentredToo) {
  testing::writeSegment(audio() / "track-sys-0000.caf", tone(500, 0.2, 1));
  const auto channels = mixKept();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0], channels[1]);
  EXPECT_GT(testing::amplitudeAt(channels[0], 500, 0, 48000), 0.1);  // about 0.85 at -19 LUFS
}

TEST_F(MixdownTest, AnchorsSetTheOffsetInHostTicks) {
  // One tick is 125/3 ns. The anchors that count are 49,000,000 - 1,000,000 = 48,000,000 ticks
  // apart, which is 2,000,000,000 ns. Using the second microphone line would give about 0.04 s.
  FakeHostClock clock(1, HostTimeBase{125, 3});
  ScopedHostClock scopedClock(clock);
  // The microphone is silent, so the first non-zero sample marks where the system track begins: 2
  // × 48000 = 96000.
  testing::writeSegment(audio() / "track-mic-0000.caf", std::vector<float>(48000, 0.0f));
  testing::writeSegment(audio() / "track-sys-0000.caf", std::vector<float>(48000, 0.25f));
  // Two lines for the microphone: the first counts.
  manifest(R"({"event":"anchor","track":"mic","hostTime":1000000})" "\n"
           R"({"event":"anchor","track":"mic","hostTime":48000000})" "\n"
           R"({"event":"anchor","track":"sys","hostTime":49000000})" "\n");
  EXPECT_DOUBLE_EQ(Mixdown::sysOffsetSeconds(audio()), 2.0);

  const auto channels = mixKept();
  ASSERT_EQ(channels[1].size(), 96000u + 48000u);
  EXPECT_EQ(firstNonZero(channels[0]), 96000u);
  EXPECT_EQ(firstNonZero(channels[1]), 96000u);
}

TEST_F(MixdownTest, OffsetsFromTheJournal) {
  FakeHostClock clock(1, HostTimeBase{1, 1});
  ScopedHostClock scopedClock(clock);
  const std::string mic = R"({"event":"anchor","track":"mic","hostTime":1000000000})" "\n";
  struct Row {
    std::string name;
    std::string journal;
    double seconds;
  };
  // Without late arming, an offset counts only while it is under 30 s either way; anything
  // unusable gives 0. A host time must be a whole number within 64 signed bits: 1500000000.0 is
  // accepted, while 1.5 and a number in quotes are skipped. In the last row both times fit but
  // their difference does not.
  const std::vector<Row> rows = {
      {"no journal", "", 0},
      {"only one anchor", mic, 0},
      {"29.5 s", mic + R"({"event":"anchor","track":"sys","hostTime":30500000000})", 29.5},
      {"30 s is too far", mic + R"({"event":"anchor","track":"sys","hostTime":31000000000})", 0},
      {"-30 s is too far", R"({"event":"anchor","track":"mic","hostTime":31000000000})" "\n" R"({"event":"anchor","track":"sys","hostTime":1000000000})", 0},
      {"broken lines are skipped",
       "{\"anchor\" broken\n[\"anchor\"]\n{\"event\":\"anchor\",\"hostTime\":5}\n"
       "{\"event\":\"anchor\",\"track\":\"sys\",\"hostTime\":\"7\"}\n"
       "{\"event\":\"anchor\",\"track\":\"sys\",\"hostTime\":1.5}\n\n" +
           mic + R"({"event":"anchor","track":"sys","hostTime":1500000000.0})",
       0.5},
      {"a line without the word is no anchor", mic + R"({"event":"x","track":"sys","hostTime":2000000000})", 0},
      {"a host time past 64 signed bits", mic + R"({"event":"anchor","track":"sys","hostTime":18446744073709551615})", 0},
      {"a difference that overflows",
       R"({"event":"anchor","track":"mic","hostTime":-9223372036854775807})" "\n"
       R"({"event":"anchor","track":"sys","hostTime":9223372036854775807})",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the row before it, so that the row without a journal really finds no folder.
    fs::remove_all(audio());
    if (!row.journal.empty()) manifest(row.journal);
    EXPECT_DOUBLE_EQ(Mixdown::sysOffsetSeconds(audio()), row.seconds);
  }
  // A denominator of zero cannot turn ticks into seconds. The anchors are sound and 1 s apart, so
  // the 0 comes from the clock alone. This scope covers the earlier clock until the test ends.
  FakeHostClock broken(1, HostTimeBase{1, 0});
  ScopedHostClock scopedBroken(broken);
  manifest(mic + R"({"event":"anchor","track":"sys","hostTime":2000000000})");
  EXPECT_EQ(Mixdown::sysOffsetSeconds(audio()), 0.0);
}

// Neither track keeps paused time, so the offset counts the host clock only where the
// recording ran; a system track armed late may start more than 30 s in.
TEST_F(MixdownTest, PausesAndLateArmingInTheOffset) {
  FakeHostClock clock(1, HostTimeBase{1, 1});
  ScopedHostClock scopedClock(clock);
  // The microphone's anchor sits 10 s into the host clock, which lets rows place events before it,
  // such as -4 s, with host times still above zero.
  constexpr std::int64_t kMic = 10'000'000'000;
  const auto at = [](double seconds) { return std::to_string(kMic + static_cast<std::int64_t>(seconds * 1e9)); };
  const auto line = [](const std::string& text) { return text + "\n"; };
  const auto anchorAt = [&](const char* track, double seconds) {
    return line(std::string(R"({"event":"anchor","track":")") + track + R"(","hostTime":)" + at(seconds) + "}");
  };
  // The host time is passed as text, so rows can put in a quoted value, a fraction or a number too
  // large for 64 bits.
  const auto event = [&](const char* name, const std::string& hostTime) {
    return line(std::string(R"({"event":")") + name + R"(","wallTime":1700000000.5,"hostTime":)" + hostTime + "}");
  };
  const auto pause = [&](double seconds) { return event("pause", at(seconds)); };
  const auto resume = [&](double seconds) { return event("resume", at(seconds)); };
  const std::string mic = anchorAt("mic", 0);
  // This line carries no host time, so only its place in the journal can tell whether it came
  // before the system track's first anchor.
  const std::string armed = line(R"({"event":"sys-track-armed","wallTime":1700000000.5})");
  struct Row {
    std::string name;
    std::string journal;
    double seconds;
    double micSeconds = 60;  // the microphone's sealed segments
  };
  // The offset is the distance between the anchors less the paused time between them. With a pause
  // from 1 to 4 s and the system anchor at 5 s, that is 5 - 3 = 2. Overlaps count once: 4 to 6, 1
  // to 2 and 5 to 7 make 1 + 3 = 4 s of pause, so 9 becomes 5. An anchor inside a pause counts as
  // the resume. Late arming lifts the 30 s limit, but only up to the microphone's 60 s.
  const std::vector<Row> rows = {
      {"no pauses", mic + anchorAt("sys", 2), 2},
      {"a pause before the system track began", mic + pause(1) + resume(4) + anchorAt("sys", 5), 2},
      {"the system track began while paused: at the resume", mic + pause(2) + anchorAt("sys", 3) + resume(5), 2},
      {"the system track began while paused, its anchor after the resume",
       mic + pause(2) + armed + resume(5) + anchorAt("sys", 3), 2},
      {"a pause after both anchors", mic + anchorAt("sys", 1) + pause(2) + resume(3), 1},
      {"the microphone began while paused", anchorAt("sys", 1) + pause(2) + anchorAt("mic", 3) + resume(5), -1},
      {"the microphone began after a pause", anchorAt("sys", -4) + pause(-3) + resume(-1) + mic, -2},
      {"journals without host times in their pauses read as before",
       mic + line(R"({"event":"pause","wallTime":1700000000.5})") + anchorAt("sys", 3) +
           line(R"({"event":"resume","wallTime":1700000001.5})"),
       3},
      {"one pause line without a host time leaves every pause out",
       mic + pause(1) + resume(2) + pause(3) + line(R"({"event":"resume","wallTime":1.5})") + anchorAt("sys", 6), 6},
      {"a pause never resumed lasts to the end", mic + pause(2) + anchorAt("sys", 4), 2},
      {"a pause while paused and a resume while not change nothing",
       mic + resume(0.5) + pause(1) + pause(2) + resume(3) + resume(4) + anchorAt("sys", 6), 4},
      {"stretches out of order and overlapping count once",
       mic + pause(4) + resume(6) + pause(1) + resume(2) + pause(5) + resume(7) + anchorAt("sys", 9), 5},
      {"a resume before its pause leaves every pause out", mic + pause(3) + resume(2) + anchorAt("sys", 5), 5},
      {"a pause from the start of time", mic + event("pause", "-9223372036854775807") + resume(1) + anchorAt("sys", 3),
       2},
      {"a resume at the end of time", mic + pause(1) + event("resume", "9223372036854775807") + anchorAt("sys", 3), 1},
      {"a host time past 64 signed bits leaves every pause out",
       mic + pause(1) + event("resume", "18446744073709551615") + anchorAt("sys", 3), 3},
      {"a host time as text leaves every pause out", mic + pause(1) + event("resume", "\"2\"") + anchorAt("sys", 3), 3},
      {"a host time with a fraction leaves every pause out",
       mic + pause(1) + event("resume", "2000000000.5") + anchorAt("sys", 3), 3},
      {"broken pause lines are skipped",
       mic + line(R"({"event":"pause" broken)") + line(R"(["pause"])") + line(R"({"event":["pause"],"hostTime":5})") +
           anchorAt("sys", 3),
       3},
      {"armed 45 s in", mic + armed + anchorAt("sys", 45), 45},
      {"armed 45 s in with a pause of 20 s before", mic + armed + pause(10) + resume(30) + anchorAt("sys", 45), 25},
      {"45 s without being armed late", mic + anchorAt("sys", 45), 0},
      {"armed after its first anchor", mic + anchorAt("sys", 45) + armed, 0},
      {"armed late, past the end of the microphone's track", mic + armed + anchorAt("sys", 75), 0},
      {"armed late, without a microphone track", mic + armed + anchorAt("sys", 45), 0, 0},
      {"armed late, 45 s before the microphone", anchorAt("mic", 45) + armed + anchorAt("sys", 0), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Also removes the segment of the row before, or the row without a microphone track would find
    // one.
    fs::remove_all(audio());
    manifest(row.journal);
    // A quiet track at a low rate: only its length counts.
    if (row.micSeconds > 0) {
      testing::writeSegment(audio() / "track-mic-0000.caf",
                            std::vector<float>(static_cast<std::size_t>(row.micSeconds * 8000)), 8000);
    }
    EXPECT_NEAR(Mixdown::sysOffsetSeconds(audio()), row.seconds, 1e-9);
  }
}

// The application first played while the recording was paused: its track's first sample
// is the one played at the resume, which the microphone's track holds a second in.
TEST_F(MixdownTest, ATrackArmedWhilePausedIsHeardFromTheResume) {
  FakeHostClock clock(1, HostTimeBase{1, 1});
  ScopedHostClock scopedClock(clock);
  testing::writeSegment(audio() / "track-mic-0000.caf", tone(440, 0.3, 3));
  testing::writeSegment(audio() / "track-sys-0000.caf", tone(880, 0.3, 1));
  anchor("mic", 1'000'000'000);
  // The pause begins 1 s after the microphone's anchor and the system anchor falls inside it, so
  // the system track belongs 1 s into the mix. Counting the host clock straight through would put
  // it at 1.5 s.
  Manifest::append(audio(), Manifest::eventLine("pause", 1700000000.0, 2'000'000'000), false);
  Manifest::append(audio(), Manifest::eventLine("sys-track-armed", 1700000001.0), false);
  anchor("sys", 2'500'000'000);
  Manifest::append(audio(), Manifest::eventLine("resume", 1700000003.0, 4'000'000'000), false);

  ASSERT_EQ(Mixdown::ensurePlaybackFileSerialized(audio()), output());
  const auto channels = testing::decodeChannels(output());
  // Where the 880 Hz begins, in 5-ms windows: the first at half its level or more.
  constexpr std::size_t kWindow = 240;
  // Measured from 1.625 to 1.875 s, within the second that the system tone should fill and away
  // from both its ends.
  const double level = testing::amplitudeAt(channels[1], 880, 78000, 12000);
  // With a level near zero the search below would stop at the first window and report an onset of
  // 0.
  ASSERT_GT(level, 0.1);
  std::size_t onset = 0;
  // The windows advance by 60 samples, or 1.25 ms. A window half inside the tone already reaches
  // about half its level, so the onset found may lie some 2.5 ms early, which the 5 ms tolerance
  // allows for.
  while (onset + kWindow < channels[1].size() && testing::amplitudeAt(channels[1], 880, onset, kWindow) < level / 2) {
    onset += kWindow / 4;
  }
  EXPECT_NEAR(static_cast<double>(onset) / 48000, 1.0, 0.005);
}

TEST_F(MixdownTest, GainsNormaliseTowardTheSpeechTarget) {
  // The level of a 1 kHz tone of amplitude 0.1, to aim tones at a loudness.
  const double reference = *LoudnessMeter::integratedLUFS(tone(1000, 0.1, 5), 48000);
  // Loudness follows amplitude dB for dB, so scaling the measured tone by 10^(difference / 20)
  // puts it at the wanted LUFS.
  auto at = [&](double lufs) { return tone(1000, 0.1 * std::pow(10.0, (lufs - reference) / 20), 5); };
  // 10000 samples are about 0.21 s, less than one 400 ms block, so there is no loudness to work
  // from.
  const std::vector<float> tooShort(10000, 0.3f);
  struct Row {
    std::string name;
    std::vector<float> samples;
    float gain;
    float tolerance;
  };
  // Toward -19 LUFS, -31 needs 12 dB, or 3.981. -45 would need 26 dB, about 20 times, and is held
  // at exactly 8. -10 needs -9 dB, or 0.3548. A peak of 0.0001 lies near -83 LUFS, below the
  // absolute gate, so its gain stays 1.
  const std::vector<Row> rows = {
      {"-31 LUFS", at(-31), 3.981f, 0.02f},
      {"-45 LUFS is limited", at(-45), 8.0f, 0.0f},
      {"-10 LUFS is turned down", at(-10), 0.3548f, 0.003f},
      {"a peak at 0.0001 keeps its level", tone(1000, 0.0001, 5), 1.0f, 0.0f},
      {"too short to measure", tooShort, 1.0f, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = temp.path() / (row.name + ".caf");
    testing::writeSegment(file, row.samples);
    EXPECT_NEAR(Mixdown::gain({file}), row.gain, row.tolerance);
  }
}

TEST_F(MixdownTest, SoftClipBendsOnlyWhatIsAboveTheKnee) {
  struct Row {
    float in, out;
  };
  // Up to and including the knee at 0.85 samples must pass bit for bit, so ordinary levels are not
  // coloured at all.
  for (const Row& row : std::vector<Row>{{-0.5f, -0.5f}, {0.85f, 0.85f}, {0.0f, 0.0f}}) {
    EXPECT_EQ(Mixdown::softClip(row.in), row.out) << row.in;
  }
  // Above the knee the curve bends toward a ceiling of 0.98, the same for both signs. It has all
  // but reached it at 2.0, and even 1e30 must not go past it.
  EXPECT_NEAR(Mixdown::softClip(2.0f), 0.98f, 1e-6);
  EXPECT_NEAR(Mixdown::softClip(-2.0f), -0.98f, 1e-6);
  EXPECT_LT(Mixdown::softClip(1e30f), 0.98f + 1e-6f);
  // Just above the knee the result lies between the knee and the input, so the curve neither drops
  // back nor lets the sample through unchanged.
  EXPECT_GT(Mixdown::softClip(0.9f), 0.85f);
  EXPECT_LT(Mixdown::softClip(0.9f), 0.9f);
}

TEST_F(MixdownTest, ChoosesSealedSegmentsInNameOrder) {
  // Written in reverse order and with opposite signs, so the mix itself shows which segment came
  // first.
  testing::writeSegment(audio() / "track-mic-0001.caf", std::vector<float>(4800, 0.5f));
  testing::writeSegment(audio() / "track-mic-0000.caf", std::vector<float>(4800, -0.25f));
  // The .partial ending marks a segment that was not sealed. The next two files have other
  // prefixes, so neither may show up among the microphone's segments.
  testing::writeSegment(audio() / "track-mic-0002.caf.partial", std::vector<float>(4800, 0.1f));
  testing::writeSegment(audio() / "track-sys-0000.caf", std::vector<float>(100, 0.1f));
  testing::writeSegment(audio() / "other-0000.caf", std::vector<float>(100, 0.1f));
  EXPECT_EQ(Mixdown::segmentFiles(audio(), "track-mic-"),
            (std::vector<fs::path>{audio() / "track-mic-0000.caf", audio() / "track-mic-0001.caf"}));
  // A folder that does not exist counts as empty and raises no error.
  EXPECT_TRUE(Mixdown::segmentFiles(temp.path() / "missing", "track-mic-").empty());
  EXPECT_TRUE(Mixdown::importedAudioFiles(temp.path() / "missing").empty());

  const auto channels = mixKept();
  ASSERT_EQ(channels[0].size(), 9600u);
  // The system segment holds 100 samples, so index 100 is the first that hears the microphone
  // alone. 4900 is 100 samples into the second segment.
  EXPECT_LT(channels[0][100], 0.0f);
  EXPECT_GT(channels[0][4900], 0.0f);
}

TEST_F(MixdownTest, ImportedAudioPlaysAsACentredMicrophone) {
  // A one-sided stereo call: only the right channel carries the voice. It is heard in
  // both channels of the listening file.
  std::vector<float> interleaved;
  for (float r : tone(440, 0.3, 2)) {
    interleaved.push_back(0.0f);
    interleaved.push_back(r);
  }
  testing::writeM4A(audio() / "original.m4a", 48000, 2, interleaved);
  // An extraction that never finished leaves its temporary file: it is no audio to play.
  testing::writeM4A(audio() / "extract-partial.m4a", 48000, 1, tone(2000, 0.5, 3));
  std::ofstream(audio() / "notes.txt") << "not audio";
  // The text file is left out by its type and the unfinished extraction by its name, though that
  // one is a playable M4A.
  EXPECT_EQ(Mixdown::importedAudioFiles(audio()), std::vector<fs::path>{audio() / "original.m4a"});

  const auto channels = mixKept();
  EXPECT_EQ(channels[0], channels[1]);
  // Two samples of slack, since the length comes from a lossy file that was encoded and decoded.
  EXPECT_NEAR(static_cast<double>(channels[0].size()), 96000, 2);
  EXPECT_GT(testing::amplitudeAt(channels[0], 440, 12000, 72000), 0.1);
  // The 2000 Hz tone exists only in the unfinished extraction, so any trace of it would mean that
  // file was mixed in.
  EXPECT_LT(testing::amplitudeAt(channels[0], 2000, 12000, 72000), 0.01);
}

TEST_F(MixdownTest, SeveralImportedFilesPlayOneAfterAnotherByName) {
  // An FFmpeg build may lack an MP3 encoder, as it comes from an external library; the test is
  // then skipped, not failed.
  if (!testing::canWriteMP3()) GTEST_SKIP() << "this FFmpeg has no MP3 encoder";
  // Written first but named second, and with its extension in capitals: the name decides the
  // order, and the extension matches in either case.
  testing::writeMP3(audio() / "b.MP3", 48000, 1, tone(660, 0.3, 1));
  testing::writeWav16(audio() / "a.wav", 48000, 1, testing::toPCM16(tone(330, 0.3, 1)));
  EXPECT_EQ(Mixdown::importedAudioFiles(audio()), (std::vector<fs::path>{audio() / "a.wav", audio() / "b.MP3"}));
  const auto channels = mixKept();
  EXPECT_GT(testing::amplitudeAt(channels[0], 330, 4800, 38400), 0.1);
  // The second file starts at 48000. The window opens 0.2 s later, which leaves room for any delay
  // the MP3 codec adds at the front.
  EXPECT_GT(testing::amplitudeAt(channels[0], 660, 48000 + 9600, 28800), 0.1);
  EXPECT_LT(testing::amplitudeAt(channels[0], 660, 4800, 38400), 0.01);
  EXPECT_LT(testing::amplitudeAt(channels[0], 330, 48000 + 9600, 28800), 0.01);
}

TEST_F(MixdownTest, AnExistingListeningFileIsReturnedWithoutReadingAnything) {
  fs::create_directories(audio());
  // An empty file is enough: its presence alone decides. Opening the broken segment below would
  // raise an error, so a plain return shows that nothing was read.
  std::ofstream(output()).close();
  std::ofstream(audio() / "track-mic-0000.caf") << "unreadable";
  ScopedAACFileWriter scoped(writer);
  EXPECT_EQ(Mixdown::ensurePlaybackFileSerialized(audio()), output());
  EXPECT_EQ(writer.creates(), 0);
  EXPECT_EQ(fs::file_size(output()), 0u);
}

TEST_F(MixdownTest, TheListeningFileIsBesideTheAudioFolderHoweverItIsSpelled) {
  fs::create_directories(audio());
  std::ofstream(audio() / "track-mic-0000.caf") << "unreadable";
  std::ofstream(output()).close();
  ScopedAACFileWriter scoped(writer);
  // The parent of a path that ends in a slash is the folder itself. Without normalising first,
  // "audio/" would put the listening file inside the audio folder, and each spelling would get a
  // file and a gate key of its own.
  for (const fs::path& spelling : {meeting() / "audio/", meeting() / "." / "audio", meeting() / "audio" / ".",
                                   meeting() / "audio" / ".." / "audio", temp.path() / "." / "meeting" / "audio//"}) {
    SCOPED_TRACE(spelling.string());
    EXPECT_EQ(Mixdown::ensurePlaybackFileSerialized(spelling), output());
    EXPECT_EQ(Mixdown::ensurePlaybackFile(spelling), output());
  }
  EXPECT_EQ(writer.creates(), 0) << "each spelling found the one listening file";
  EXPECT_FALSE(fs::exists(audio() / "playback.m4a"));
  EXPECT_FALSE(fs::exists(meeting() / "." / "playback.m4a.partial.m4a"));
}

TEST_F(MixdownTest, AFolderWithoutAudioFailsBeforeTouchingAnything) {
  fs::create_directories(audio());
  // Still there with its text at the end: the search for audio must come before the old temporary
  // file is cleared.
  std::ofstream(temporary()) << "stale";
  // One folder exists and is empty, the other does not exist. Both give the same error, which
  // names the folder as the caller passed it.
  for (const fs::path& folder : {audio(), temp.path() / "nowhere" / "audio"}) {
    try {
      Mixdown::ensurePlaybackFileSerialized(folder);
      ADD_FAILURE() << "no error";
    } catch (const Mixdown::MixdownError& error) {
      EXPECT_EQ(error.kind(), Mixdown::MixdownError::Kind::noAudioSegments);
      EXPECT_EQ(error.url(), folder);
    }
  }
  EXPECT_EQ(testing::readFile(temporary()), "stale");
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(MixdownTest, AWriterThatFailsMidwayLeavesNoListeningFileAndTheNextCallSucceeds) {
  // Ten seconds are long enough to take more than one write, so the failure at the second comes
  // when part of the mix is already out.
  testing::writeSegment(audio() / "track-mic-0000.caf", tone(440, 0.3, 10));
  writer.failWriteAt = 2;
  {
    // The fake is in force only in this block; the second attempt below goes through the real
    // encoder.
    ScopedAACFileWriter scoped(writer);
    EXPECT_THROW(Mixdown::ensurePlaybackFileSerialized(audio()), AudioWriteError);
  }
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(fs::exists(temporary()));  // left for the next attempt to clear
  // A failed run must leave the gate too, or the next call would join it and get the old error
  // instead of starting again.
  EXPECT_EQ(Mixdown::gate().inFlight(), 0u);

  ASSERT_EQ(Mixdown::ensurePlaybackFileSerialized(audio()), output());
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_EQ(codecOf(output()), "aac");
}

TEST_F(MixdownTest, HostileSegments) {
  std::mt19937 random(5);
  std::string noise(30000, '\0');
  // A fixed seed, so the same 30000 bytes are tried on each run.
  for (char& c : noise) c = static_cast<char>(random());
  struct Row {
    std::string name;
    std::string bytes;
  };
  for (const Row& row : std::vector<Row>{{"zero bytes", ""}, {"random bytes", noise}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(meeting());
    // A sound system segment lies beside the broken one. The mix must still fail as a whole, since
    // playing the system audio alone would hide the loss of the microphone.
    testing::writeSegment(audio() / "track-sys-0000.caf", tone(440, 0.3, 1));
    fs::create_directories(audio());
    std::ofstream(audio() / "track-mic-0000.caf", std::ios::binary) << row.bytes;
    EXPECT_THROW(Mixdown::ensurePlaybackFileSerialized(audio()), AudioFileError);
    EXPECT_FALSE(fs::exists(output()));
  }

  // A segment cut short (a crash before its seal) plays what it holds.
  fs::remove_all(meeting());
  testing::writeSegment(audio() / "track-mic-0000.caf", tone(440, 0.3, 1));
  // Keeps the 68 bytes ahead of the samples, 24000 samples of two bytes and one odd byte. That
  // half sample is dropped, so 24000 remain.
  fs::resize_file(audio() / "track-mic-0000.caf", 68 + 2 * 24000 + 1);
  EXPECT_EQ(mixKept()[0].size(), 24000u);
}

// A gate whose work a test holds until it says so.
struct HeldWork {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  // Atomic because runs for different folders count at the same time while the test thread reads.
  std::atomic<int> runs = 0;
  bool fail = false;

  fs::path operator()(const fs::path& folder) {
    ++runs;
    {
      // Opened before the lock is taken: its predicate locks the same mutex, which is not
      // recursive. It tells Parking what this thread waits for, so waitUntilIdle can see that the
      // run is held.
      Parking::Scope park([this] {
        std::lock_guard lock(mutex);
        return open;
      });
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return open; });
    }
    // Thrown after the wait, so other callers have had time to join the run that fails.
    if (fail) throw std::runtime_error("mixdown failed");
    return folder / "made";
  }
  void release() {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a thread between its check and its wait cannot miss the wake-up. It
    // stays true, and later runs pass straight through.
    open = true;
    released.notify_all();
  }
};

TEST(InFlightGate, CallersOfOneFolderShareOneRunAndItsResult) {
  HeldWork work;
  Mixdown::InFlightGate gate([&](const fs::path& folder) { return work(folder); });
  DetachedTask<fs::path> first([&] { return gate.run("/library/sessions/A/audio"); });
  // Waits until the first call is held inside the work. Without this the second could arrive
  // first, or not overlap with it at all.
  ASSERT_TRUE(Parking::waitUntilIdle());
  // Another spelling of folder A, which must lead to the same run.
  DetachedTask<fs::path> second([&] { return gate.run("/library/sessions/A/./audio/"); });
  DetachedTask<fs::path> other([&] { return gate.run("/library/sessions/B/audio"); });
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(work.runs, 2);  // A once, B beside it
  EXPECT_EQ(gate.inFlight(), 2u);
  work.release();
  EXPECT_EQ(first.value(), "/library/sessions/A/audio/made");
  EXPECT_EQ(second.value(), "/library/sessions/A/audio/made");
  EXPECT_EQ(other.value(), "/library/sessions/B/audio/made");
  // Finished runs are forgotten, results included: the gate joins callers that overlap and is no
  // cache.
  EXPECT_EQ(gate.inFlight(), 0u);

  // Once the starter has its result, the next call runs afresh.
  EXPECT_EQ(gate.run("/library/sessions/A/audio"), "/library/sessions/A/audio/made");
  EXPECT_EQ(work.runs, 3);
}

TEST(InFlightGate, CallersOfAFailedRunReceiveTheSameErrorAndALaterCallTriesAgain) {
  HeldWork work;
  work.fail = true;
  Mixdown::InFlightGate gate([&](const fs::path& folder) { return work(folder); });
  // Hands back the address of the exception caught. It is only compared, never read, and equal
  // addresses show that both callers got the one error of the one run.
  auto call = [&]() -> const void* {
    try {
      gate.run("/s/A/audio");
    } catch (const std::runtime_error& error) {
      return &error;
    }
    return nullptr;
  };
  DetachedTask<const void*> first(call);
  ASSERT_TRUE(Parking::waitUntilIdle());
  DetachedTask<const void*> second(call);
  ASSERT_TRUE(Parking::waitUntilIdle());
  work.release();
  const void* a = first.value();
  const void* b = second.value();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(work.runs, 1);
  // The work is still set to fail but no longer held, so this call runs at once and gets an error
  // of its own.
  EXPECT_NE(call(), nullptr);
  EXPECT_EQ(work.runs, 2);
}

TEST(InFlightGate, KeysAreAbsoluteNormalPaths) {
  EXPECT_EQ(Mixdown::InFlightGate::key("/a/./b/"), "/a/b");
  EXPECT_EQ(Mixdown::InFlightGate::key("/a/c/../b"), "/a/b");
  EXPECT_EQ(Mixdown::InFlightGate::key("b"), (fs::current_path() / "b").string());
  // Dropping the trailing slash must not turn the root into an empty path.
  EXPECT_EQ(Mixdown::InFlightGate::key("/"), "/");

  // The work gets the path it is keyed by, whichever spelling started it.
  std::vector<fs::path> given;
  // The calls come one after the other, so the list needs no lock. It ends up with two entries
  // because the first run is over when the second call arrives.
  Mixdown::InFlightGate gate([&](const fs::path& folder) {
    given.push_back(folder);
    return folder / "made";
  });
  EXPECT_EQ(gate.run("/s/A/./audio/"), "/s/A/audio/made");
  EXPECT_EQ(gate.run("/s/B/../A/audio"), "/s/A/audio/made");
  EXPECT_EQ(given, (std::vector<fs::path>{"/s/A/audio", "/s/A/audio"}));
}

TEST_F(MixdownTest, ConcurrentCallersOfTheSharedGateGetOneFile) {
  testing::writeSegment(audio() / "track-mic-0000.caf", tone(440, 0.3, 3));
  ScopedAACFileWriter scoped(writer);
  std::vector<DetachedTask<fs::path>> callers;
  // However the threads fall, one file is made: a caller that comes during the run joins it, and
  // one that comes later finds the listening file in place.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { return Mixdown::ensurePlaybackFileSerialized(audio()); });
  for (auto& caller : callers) EXPECT_EQ(caller.value(), output());
  EXPECT_EQ(writer.creates(), 1);
}

// A mixdown the process's exit finds still running, and what it needs until it ends: its
// folder, and a listening-file writer whose create waits until released, then fails.
struct MixdownAtExit {
  TempFolder temp;
  struct HeldWriter final : AACFileWriter {
    std::unique_ptr<WritableAACFile> create(const fs::path& file, const AACSettings&) const override {
      std::unique_lock lock(mutex);
      // Tells the test that the mixdown has reached the writer, and so is inside the shared gate,
      // before the process starts to exit.
      entered = true;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      // Ends the mixdown with an error once it is released, so nothing has to be encoded during
      // the exit.
      throw AudioWriteError("cannot create audio file", file);
    }
    // create() is const, so what it locks and changes must be mutable. released is only read there
    // and needs no such mark.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable bool entered = false;
    bool released = false;
  } writer;
  std::optional<ScopedAACFileWriter> scoped;  // declared after the writer: it goes first
  DetachedTask<> caller;
};
// std::atexit takes a plain function pointer, so its handler can capture nothing and reaches the
// state through this global.
MixdownAtExit* mixdownAtExit = nullptr;

// A recording's stop leaves its mixdown running on a thread of its own, which may end
// while the process exits: the shared gate it ends in is still whole then. The test's
// process is made afresh, so that the gate is made there after the exit handler below is
// registered and, were it destroyed at exit, would go before that handler lets the
// mixdown end. A caller in a destroyed gate shows under AddressSanitizer.
TEST(PlaybackMixdownDeathTest, AMixdownThatEndsWhileTheProcessExitsFindsTheSharedGateWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mixdownAtExit = new MixdownAtExit();
        MixdownAtExit& held = *mixdownAtExit;
        const fs::path audio = held.temp / "audio";
        testing::writeSegment(audio / "track-mic-0000.caf", tone(440, 0.3, 0.1));
        held.scoped.emplace(held.writer);
        std::atexit([] {
          {
            // Changed under the lock that create() waits with, so the waiting thread cannot miss
            // it.
            std::lock_guard lock(mixdownAtExit->writer.mutex);
            mixdownAtExit->writer.released = true;
          }
          mixdownAtExit->writer.changed.notify_all();
          // The mixdown still uses the folder and the writer while it unwinds, so it has to end
          // before they are deleted.
          mixdownAtExit->caller.wait();
          delete mixdownAtExit;
        });
        held.caller = DetachedTask<>([audio] {
          // The held writer's error is the expected end. It is caught here so that it stays out of
          // the task's result.
          try {
            Mixdown::ensurePlaybackFileSerialized(audio);
          } catch (const AudioWriteError&) {
          }
        });
        {
          std::unique_lock lock(held.writer.mutex);
          held.writer.changed.wait(lock, [&] { return held.writer.entered; });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorn
