// The application's whole flow in one run, on real backends: a meeting a conferencing
// client holds is detected, recorded from the microphone and that client, transcribed,
// corrected, summarised, mixed for listening, served to an assistant through vorn-mcp,
// exported with diagnostics, and deleted. Each step's result is checked where it shows:
// in the decoded tracks, the stored rows read back, the server's answers, the archive.

#include <gtest/gtest.h>

#include <algorithm>

#include "AppFlow.hpp"
#include "Infra/ShortID.hpp"
#include "SimulatedTranscriber.hpp"
#include "support/TempFolder.hpp"

namespace vorn::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A track holds its own tone at full strength and the other source not at all.
void expectTone(const Track& track, double own, double other, double ownLevel) {
  // A fatal failure here leaves only this helper, so the calling test carries on with its next
  // step. It still spares the tone checks below, where at() throws if a frequency was never
  // measured.
  ASSERT_FALSE(track.segments.empty());
  // The run records the default 3 seconds, so this leaves half a second of slack.
  EXPECT_GE(track.seconds(), 2.5);
  // The tolerance scales with the level: 0.5 may be off by 0.05, 0.25 by 0.025. The other tone
  // must then stay below a hundredth of the measured one, about 0.005 for a track at 0.5.
  EXPECT_NEAR(track.tones.at(own), ownLevel, ownLevel / 10) << own << " Hz";
  EXPECT_LT(track.tones.at(other), track.tones.at(own) / 100) << other << " Hz leaked in";
  for (const auto& format : track.formats) EXPECT_EQ(format, "flac") << "sealed segments are compressed in place";
}

TEST(AppFlow, ADetectedMeetingIsRecordedTranscribedSummarisedServedExportedAndDeleted) {
  testing::TempFolder home;
  // Declared after the folder, so the flow is destroyed first, while its home still exists.
  AppFlow flow({.home = home.path(), .mcpExecutable = VORN_MCP_EXECUTABLE});

  const AudioResult audio = flow.startAudio();
  // Skipping returns from the test body. Without a sound server the simulated capture would take
  // over, and the tone and track checks below would have nothing real to measure.
  if (!audio.realAudio) GTEST_SKIP() << audio.reason;

  const DetectResult detected = flow.detectAndStart();
  EXPECT_EQ(detected.events, std::vector<std::string>{"detected(feishu)"});
  EXPECT_EQ(detected.offered, MeetingSource::feishu);
  EXPECT_EQ(detected.captureSource, "microphoneAndApp(com.electron.lark)");
  EXPECT_TRUE(detected.systemTrackActive);
  // Kept for the serving step, where the answers are searched for this short form of the meeting's
  // ID.
  const std::string shortID = ShortID::of(detected.meetingID);

  const RecordResult recorded = flow.record();
  EXPECT_EQ(recorded.leftovers, std::vector<std::string>{});
  expectTone(recorded.mic, kMicrophoneHz, kClientHz, 0.5);
  expectTone(recorded.sys, kClientHz, kMicrophoneHz, 0.25);

  const TranscribeResult transcribed = flow.transcribe();
  EXPECT_EQ(transcribed.utterances, 3);
  EXPECT_TRUE(transcribed.activeGeneration);
  EXPECT_EQ(transcribed.learnedPair, "jon→John");
  // The script says "jon" in its second and third lines. The third is corrected by hand, so only
  // the second is left for the lexicon to change.
  EXPECT_EQ(transcribed.replacedLines, 1);
  EXPECT_EQ(transcribed.texts,
            (std::vector<std::string>{SimulatedTranscriber::script()[0], "John will send the budget on Friday.",
                                      SimulatedTranscriber::correction()}));
  EXPECT_EQ(transcribed.state, "pendingSummary");

  const SummaryResult summary = flow.summarise();
  EXPECT_EQ(summary.headline, "Roadmap review: budget due Friday");
  EXPECT_EQ(summary.takeaways, 1);
  EXPECT_EQ(summary.actionItems, 1);
  EXPECT_EQ(summary.boardBlocks, 2);
  EXPECT_TRUE(summary.documentRoundTrips);
  EXPECT_TRUE(summary.boardRoundTrips);
  EXPECT_TRUE(std::ranges::find(summary.boardTexts, "Budget due Friday") != summary.boardTexts.end());
  EXPECT_TRUE(summary.grounding);
  EXPECT_EQ(summary.groundingMisses, std::vector<std::string>{"40000"}) << "the one sum the meeting never mentions";
  EXPECT_EQ(summary.state, "done");

  const PlaybackResult playback = flow.playback();
  // Fatal, because file_size() further down throws when the file is missing.
  ASSERT_TRUE(std::filesystem::exists(playback.listeningFile));
  EXPECT_GE(playback.seconds, 2.5);
  // A low floor that proves both sources are present in the mix without fixing their balance.
  EXPECT_GT(playback.tones.at(kMicrophoneHz), 0.01) << "the microphone is in the listening file";
  EXPECT_GT(playback.tones.at(kClientHz), 0.01) << "the client is in the listening file";
  ASSERT_TRUE(playback.waveform);
  EXPECT_EQ(playback.waveform->filename(), "waveform.peaks");
  EXPECT_EQ(playback.peaks, 240);
  EXPECT_TRUE(playback.playerHasAudio);
  ASSERT_TRUE(playback.exported);
  // file_size() returns an unsigned type, so the cast keeps the comparison between signed values.
  EXPECT_EQ(playback.exportedBytes, static_cast<std::int64_t>(std::filesystem::file_size(playback.listeningFile)))
      << "the audio export is the listening file";
  EXPECT_NEAR(playback.exportedSeconds, playback.seconds, 0.05);

  const ServeResult served = flow.serve();
  EXPECT_EQ(served.exitStatus, 0);
  EXPECT_EQ(served.serverName, "vorn");
  // The answers are keyed by tool name, so four entries mean four different tools replied.
  ASSERT_EQ(served.answers.size(), 4u);
  EXPECT_TRUE(contains(served.answers.at("meetings_list"), shortID)) << served.answers.at("meetings_list");
  EXPECT_TRUE(contains(served.answers.at("meeting_get"), summary.headline)) << served.answers.at("meeting_get");
  EXPECT_TRUE(contains(served.answers.at("meeting_get"), "Send the budget")) << served.answers.at("meeting_get");
  EXPECT_TRUE(contains(served.answers.at("transcript_get"), "John will send the budget on Friday."))
      << served.answers.at("transcript_get");
  EXPECT_TRUE(contains(served.answers.at("meetings_search"), shortID)) << served.answers.at("meetings_search");

  const DiagnosticsResult diagnostics = flow.exportDiagnostics();
  EXPECT_TRUE(diagnostics.unzipAccepts) << diagnostics.unzipOutput;
  // Matches on the end of the path, so the archive's leading folder name doesn't matter. The slash
  // in each suffix makes it match a whole name: "x/README.txt" passes, "x/OLDREADME.txt" does not.
  const auto has = [&](const std::string& suffix) {
    return std::ranges::any_of(diagnostics.entries, [&](const std::string& entry) { return entry.ends_with(suffix); });
  };
  EXPECT_TRUE(has("/snapshot.json"));
  EXPECT_TRUE(has("/README.txt"));
  EXPECT_TRUE(has("/logs/vorn.jsonl"));

  // Has to come last, since the steps above read the meeting. It runs on the library itself, not a
  // copy.
  const DeleteResult deleted = flow.deleteMeeting();
  // The counts in this result start at -1, so a zero shows that the step really filled them in.
  EXPECT_EQ(deleted.meetingsLeft, 0);
  EXPECT_TRUE(deleted.sessionFolderGone);
  EXPECT_EQ(deleted.searchHits, 0);
  EXPECT_EQ(deleted.recovered, 0);
  EXPECT_EQ(deleted.integrity, "ok");
}

}  // namespace
}  // namespace vorn::e2e
