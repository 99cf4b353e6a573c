// Measuring and extracting the audio of media files: real files through FFmpeg, and the
// mapping of every export failure through the fake.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "Audio/AudioTrackExtractor.hpp"
#include "AudioFixtures.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Platform/Fake/FakeMediaAssets.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::tone;

// Runs an export that must fail and gives back the kind of its error, with the message in text if
// asked for. Another type of exception passes through and fails the test by itself.
ExtractError::Kind failureOf(const fs::path& source, const fs::path& destination, std::string* text = nullptr) {
  try {
    AudioTrackExtractor::exportFrom(source, destination);
  } catch (const ExtractError& error) {
    if (text) *text = error.text();
    return error.kind();
  }
  // The value returned below is also one that callers expect, so without this an export that
  // succeeds would pass for a failed one.
  ADD_FAILURE() << "no error";
  return ExtractError::Kind::exportFailed;
}

TEST(AudioTrackExtractor, MeasuresTheFirstAudioTrackInWholeMilliseconds) {
  TempFolder temp;
  const fs::path dir = temp.path();
  // 1.2345 s is 1234.5 ms and must come out as 1234. It is also 59256 frames, while AAC packets of
  // 1024 would fill up to 59392, or 1237 ms, so the padding must not be counted.
  testing::writeM4A(dir / "voice.m4a", 48000, 1, tone(440, 0.3, 1.2345));
  testing::writeWav16(dir / "voice.wav", 48000, 1, testing::toPCM16(tone(440, 0.3, 2.5)));
  testing::writeMovie(dir / "talk.mp4", "mp4", 3, {{AV_CODEC_ID_AAC, 48000, 1, tone(300, 0.3, 3)}});
  // The second track is the longer one; 750 ms shows that the first is measured, not the longest.
  testing::writeMovie(dir / "two.mov", "mov", 1,
                      {{AV_CODEC_ID_PCM_S16LE, 48000, 1, tone(300, 0.3, 0.75)}, {AV_CODEC_ID_AAC, 48000, 1, tone(300, 0.3, 2)}});
  testing::writeMovie(dir / "silent.mp4", "mp4", 1, {});
  std::ofstream(dir / "notes.txt") << "not media";
  struct Row {
    std::string file;
    std::optional<std::int64_t> ms;
  };
  for (const Row& row : std::vector<Row>{{"voice.m4a", 1234},
                                         {"voice.wav", 2500},
                                         {"talk.mp4", 3000},
                                         {"two.mov", 750},
                                         {"silent.mp4", std::nullopt},
                                         {"notes.txt", std::nullopt},
                                         {"missing.mov", std::nullopt}}) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(AudioTrackExtractor::audioDurationMs(dir / row.file), row.ms);
  }

  FakeMediaAssets fake;
  // Installed only after the real files have been measured, since from here on the fake answers
  // for media files.
  ScopedMediaAssets scoped(fake);
  const double inf = std::numeric_limits<double>::infinity();
  // Lengths that are no usable count of milliseconds: zero, negative, infinite, not a number, and
  // one that is finite but far beyond 64 bits once multiplied by 1000.
  for (double seconds : {0.0, -1.0, inf, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    SCOPED_TRACE(seconds);
    fake.put("/odd.mp4", {seconds, std::nullopt, std::nullopt});
    EXPECT_EQ(AudioTrackExtractor::audioDurationMs("/odd.mp4"), std::nullopt);
  }
  // The same path with an ordinary length gives a number again, so the empty results above were
  // due to the lengths.
  fake.put("/odd.mp4", {1.2345, std::nullopt, std::nullopt});
  EXPECT_EQ(AudioTrackExtractor::audioDurationMs("/odd.mp4"), 1234);
}

TEST(AudioTrackExtractor, ExtractsTheAudioOrSaysWhyNot) {
  TempFolder temp;
  const fs::path dir = temp.path();
  testing::writeMovie(dir / "talk.mov", "mov", 2, {{AV_CODEC_ID_PCM_S16LE, 44100, 1, tone(300, 0.3, 2, 44100)}});
  testing::writeMovie(dir / "silent.mp4", "mp4", 1, {});
  std::ofstream(dir / "notes.txt") << "not media";

  AudioTrackExtractor::exportFrom(dir / "talk.mov", dir / "talk.m4a");
  const auto channels = testing::decodeChannels(dir / "talk.m4a");
  ASSERT_EQ(channels.size(), 1u);
  // Two seconds at 44100 Hz are 88200 frames. Whole AAC packets would make 89088, so the tolerance
  // of 2 holds only if the padding is trimmed.
  EXPECT_NEAR(static_cast<double>(channels[0].size()), 88200, 2);
  // The measure skips the first tenth of a second and covers one full second, in which 300 Hz
  // completes whole cycles. The rate is passed because the helper assumes 48000.
  EXPECT_NEAR(testing::amplitudeAt(channels[0], 300, 4410, 44100, 44100), 0.3, 0.02);

  EXPECT_EQ(failureOf(dir / "silent.mp4", dir / "a.m4a"), ExtractError::Kind::noAudioTrack);
  // A file that is not media at all is reported in the same way as a movie without sound.
  EXPECT_EQ(failureOf(dir / "notes.txt", dir / "b.m4a"), ExtractError::Kind::noAudioTrack);

  // A cancelled caller: the export stops and reports it as a failure of its own.
  std::stop_source stop;
  // Stopped before the export begins, so the outcome does not depend on timing.
  stop.request_stop();
  {
    // The inner block ends the cancellation before the cases below, which expect other messages.
    ScopedStopToken cancelled(stop.get_token());
    std::string text;
    // This source was exported without error above, so only the cancellation can make it fail.
    EXPECT_EQ(failureOf(dir / "talk.mov", dir / "c.m4a", &text), ExtractError::Kind::exportFailed);
    EXPECT_EQ(text, "The export was cancelled");
  }

  FakeMediaAssets fake;
  ScopedMediaAssets scoped(fake);
  fake.put("/session.mp4", {10.0, std::nullopt,
                            MediaExportError(MediaExportError::Kind::cannotCreateSession, "no muxer")});
  fake.put("/broken.mp4", {10.0, std::nullopt, MediaExportError(MediaExportError::Kind::failed, "cannot read the media file")});
  std::string text;
  EXPECT_EQ(failureOf("/session.mp4", dir / "d.m4a", &text), ExtractError::Kind::exportFailed);
  // A session that cannot be created gets this fixed text and its own detail, "no muxer", is
  // dropped; a failure during the export, below, keeps its message unchanged. Both are of the same
  // kind, so the text alone tells them apart.
  EXPECT_EQ(text, "cannot create export session");
  EXPECT_EQ(failureOf("/broken.mp4", dir / "e.m4a", &text), ExtractError::Kind::exportFailed);
  EXPECT_EQ(text, "cannot read the media file");
}

}  // namespace
}  // namespace vorn
