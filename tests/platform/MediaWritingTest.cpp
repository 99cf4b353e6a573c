// The AAC writer and the media assets on real files: what is written reads back with its
// length and its tones, what is measured is the first audio track's stated duration, and
// an export copies or encodes the track, or says why it cannot.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "Platform/AACFileWriter.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/MediaAssets.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The phase starts at 0, so frame 0 is silent and a one-frame tone is a single zero. The rate has
// to match the rate of the file it goes into: samples made for 48000 Hz and stored as 44100 Hz
// would play low and long.
std::vector<float> sine(double frequency, std::int64_t frames, int rate = 48000, double amplitude = 0.3) {
  std::vector<float> out(static_cast<std::size_t>(frames));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

// Runs over the length of left and indexes right without a check, so right must be at least as
// long.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

// The interleaved frames of a file and its format.
struct Decoded {
  AudioProcessingFormat format;
  // The length the reader states on opening, in frames. It is kept apart from the samples, which
  // come from reading to the end.
  std::int64_t length = 0;
  std::vector<float> samples;
};
// Reads blocks of up to 4096 frames until the reader returns 0, so a short block is not taken for
// the end. The reader counts frames while the vector holds samples, hence the factor channelCount
// in both the buffer size and the insert.
Decoded decode(const fs::path& file) {
  auto reader = AudioFileReader::system().open(file);
  Decoded d{reader->processingFormat(), reader->length(), {}};
  std::vector<float> buffer(static_cast<std::size_t>(4096 * d.format.channelCount));
  while (std::int64_t n = reader->read(buffer.data(), 4096)) {
    d.samples.insert(d.samples.end(), buffer.begin(), buffer.begin() + n * d.format.channelCount);
  }
  return d;
}

// The root-mean-square of channel `c` over frames [first, first + count).
double rms(const Decoded& d, int c, std::size_t first, std::size_t count) {
  // Indexes without a bounds check: the decoded samples must cover frame first + count - 1, and
  // count must not be 0.
  double sum = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    const double v = d.samples[i * static_cast<std::size_t>(d.format.channelCount) + static_cast<std::size_t>(c)];
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(count));
}

// AAC codes audio in packets of 1024 frames, so the lengths lie just below, on and off a packet
// boundary: 96017 is 93 packets and 785 frames. The reader must still state the exact count, with
// no padding left over from the last packet.
TEST(AACFileWriter, WritesExactlyTheFramesGivenAsStereoAACAt48kHz) {
  TempFolder temp;
  for (std::int64_t frames : {std::int64_t{1}, std::int64_t{1023}, std::int64_t{1024}, std::int64_t{96017}}) {
    SCOPED_TRACE(frames);
    const fs::path file = temp.path() / ("out-" + std::to_string(frames) + ".m4a");
    // Tone on the left and silence on the right, so that swapped or mixed channels show up in the
    // two level checks.
    const auto left = sine(440, frames), right = std::vector<float>(static_cast<std::size_t>(frames), 0.0f);
    {
      auto writer = AACFileWriter::system().create(file, AACSettings{});
      // Handed over in uneven pieces, as a mixdown does.
      for (std::int64_t done = 0; done < frames;) {
        // 96017 frames go over as three pieces of 30001 and one of 6014, none of them a whole
        // number of packets.
        const std::int64_t n = std::min<std::int64_t>(frames - done, 30001);
        // The writer takes one pointer per channel, unlike the interleaved samples that decode()
        // returns.
        const float* planes[2] = {left.data() + done, right.data() + done};
        writer->write(planes, n);
        done += n;
      }
      // The file must be closed before decode() opens it.
      writer->close();
    }
    const Decoded d = decode(file);
    EXPECT_EQ(d.format, (AudioProcessingFormat{48000, 2}));
    EXPECT_EQ(d.length, frames);
    // The window below ends at frame 52800, so of the four lengths only 96017 can fill it.
    if (frames > 48000) {
      // A sine's root-mean-square is its amplitude over the square root of 2, here about 0.212.
      // The window skips the first 0.1 s and spans 48000 frames, which is 440 whole cycles.
      EXPECT_NEAR(rms(d, 0, 4800, 48000), 0.3 / std::sqrt(2.0), 0.01);
      EXPECT_LT(rms(d, 1, 4800, 48000), 0.01);
    }
  }
}

// The error has to come from create() itself, before a frame is written. The last row keeps the
// default settings, so only its missing folder can be the cause.
TEST(AACFileWriter, RefusesWhatItCannotWrite) {
  TempFolder temp;
  struct Row {
    std::string name;
    fs::path file;
    AACSettings settings;
  };
  const std::vector<Row> rows = {
      {"rate 0", temp.path() / "a.m4a", AACSettings{0, 2, 128000}},
      {"fractional rate", temp.path() / "b.m4a", AACSettings{44100.5, 2, 128000}},
      {"no channels", temp.path() / "c.m4a", AACSettings{48000, 0, 128000}},
      {"nine channels", temp.path() / "d.m4a", AACSettings{48000, 9, 128000}},
      {"no folder", temp.path() / "missing" / "e.m4a", AACSettings{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(AACFileWriter::system().create(row.file, row.settings), AudioWriteError);
  }
}

TEST(MediaAssets, MeasuresTheStatedDurationOfTheFirstAudioTrack) {
  TempFolder temp;
  const fs::path dir = temp.path();
  testing::writeM4A(dir / "exact.m4a", 48000, 1, sine(440, 59256));  // 1.2345 s
  testing::writeWav16(dir / "speech.wav", 16000, 1, std::vector<std::int16_t>(24000, 100));
  testing::writeMovie(dir / "talk.mp4", "mp4", 2, {{AV_CODEC_ID_AAC, 44100, 2, interleave(sine(300, 66150, 44100), sine(300, 66150, 44100))}});
  testing::writeMovie(dir / "silent.mp4", "mp4", 1, {});
  // The first track lasts 24000 / 48000 = 0.5 s and the second 2 s, so the expected 0.5 tells the
  // first track from the longest one.
  testing::writeMovie(dir / "two.mov", "mov", 1,
                      {{AV_CODEC_ID_PCM_S16LE, 48000, 1, sine(300, 24000)}, {AV_CODEC_ID_AAC, 48000, 1, sine(300, 96000)}});
  // The temporary stream is destroyed at the end of the statement, which puts the text on disk
  // before it is measured.
  std::ofstream(dir / "notes.txt") << "not media";

  struct Row {
    std::string file;
    std::optional<double> seconds;
  };
  for (const Row& row : std::vector<Row>{{"exact.m4a", 1.2345},
                                         {"speech.wav", 1.5},
                                         {"talk.mp4", 1.5},
                                         {"two.mov", 0.5},
                                         {"silent.mp4", std::nullopt},
                                         {"notes.txt", std::nullopt},
                                         {"missing.mp4", std::nullopt}}) {
    SCOPED_TRACE(row.file);
    const auto seconds = MediaAssets::system().firstAudioTrackSeconds(dir / row.file);
    // Must be an ASSERT: it guarantees that the row has a value when it is dereferenced below.
    ASSERT_EQ(seconds.has_value(), row.seconds.has_value());
    // The container times its edit list in milliseconds: 1.2345 s is stated as 1.234 s.
    if (seconds) {
      EXPECT_NEAR(*seconds, *row.seconds, 1e-3);
    }
  }
}

TEST(MediaAssets, ExportsTheFirstAudioTrackAsM4A) {
  TempFolder temp;
  const fs::path dir = temp.path();
  // AAC is copied as it is; linear PCM is encoded. Both keep their length and their tone.
  const auto aacTone = sine(300, 66150, 44100);
  testing::writeMovie(dir / "aac.mp4", "mp4", 2, {{AV_CODEC_ID_AAC, 44100, 1, aacTone}});
  testing::writeMovie(dir / "pcm.mov", "mov", 2,
                      {{AV_CODEC_ID_PCM_S16LE, 32000, 2, interleave(sine(500, 64000, 32000), sine(500, 64000, 32000))},
                       {AV_CODEC_ID_AAC, 48000, 1, sine(300, 9600)}});
  // Six channels of a constant 0.1 for 22050 frames, or 1 s. The export is expected to come out as
  // stereo.
  testing::writeMovie(dir / "surround.mov", "mov", 1, {{AV_CODEC_ID_PCM_S16LE, 22050, 6, std::vector<float>(6 * 22050, 0.1f)}});
  struct Row {
    std::string source;
    AudioProcessingFormat format;
    double seconds;
    // Only a switch: above 0 the level is checked, and 0 skips it for the surround source, which
    // holds no tone. The pitch itself is not compared.
    double frequency;
  };
  for (const Row& row : std::vector<Row>{{"aac.mp4", {44100, 1}, 1.5, 300},
                                         {"pcm.mov", {32000, 2}, 2.0, 500},
                                         {"surround.mov", {22050, 2}, 1.0, 0}}) {
    SCOPED_TRACE(row.source);
    // The suffix is appended, not replaced, so aac.mp4 becomes aac.mp4.m4a, the name read again
    // after the loop.
    const fs::path out = dir / (row.source + ".m4a");
    MediaAssets::system().exportAudioM4A(dir / row.source, out, {});
    const Decoded d = decode(out);
    EXPECT_EQ(d.format, row.format);
    // 0.03 s is 1323 frames at 44100 Hz, a little over one AAC packet, but only 661 at 22050 Hz.
    EXPECT_NEAR(static_cast<double>(d.length) / row.format.sampleRate, row.seconds, 0.03);
    if (row.frequency > 0) {
      EXPECT_NEAR(rms(d, 0, 2000, 20000), 0.3 / std::sqrt(2.0), 0.02);
    }
  }
  // The copy is the same AAC, packet for packet: it decodes to the same samples.
  const Decoded original = decode(dir / "aac.mp4");
  const Decoded copied = decode(dir / "aac.mp4.m4a");
  ASSERT_EQ(copied.samples.size(), original.samples.size());
  // Exact float equality holds only because both files decode the same packets; encoding the track
  // a second time would change the samples.
  EXPECT_EQ(copied.samples, original.samples);
}

// A source without a readable audio track, even a missing file, gives noAudioTrack. When the
// source is good but the export cannot be completed, the kind is failed; both such rows use
// talk.mov.
TEST(MediaAssets, SaysWhyAnExportCannotBeMade) {
  TempFolder temp;
  const fs::path dir = temp.path();
  testing::writeMovie(dir / "silent.mp4", "mp4", 1, {});
  testing::writeMovie(dir / "talk.mov", "mov", 1, {{AV_CODEC_ID_PCM_S16LE, 48000, 1, sine(300, 48000)}});
  std::ofstream(dir / "notes.txt") << "not media";
  {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(9);
    std::ofstream out(dir / "noise.mp4", std::ios::binary);
    for (int i = 0; i < 50000; ++i) out.put(static_cast<char>(random()));
  }
  std::stop_source stopped;
  // Stopped before the export begins, so the outcome does not depend on timing. The other rows
  // pass an empty token, which can never be stopped.
  stopped.request_stop();
  struct Row {
    std::string name;
    fs::path source;
    fs::path destination;
    std::stop_token cancellation;
    MediaExportError::Kind kind;
  };
  const std::vector<Row> rows = {
      {"video without audio", dir / "silent.mp4", dir / "a.m4a", {}, MediaExportError::Kind::noAudioTrack},
      {"text file", dir / "notes.txt", dir / "b.m4a", {}, MediaExportError::Kind::noAudioTrack},
      {"random bytes", dir / "noise.mp4", dir / "c.m4a", {}, MediaExportError::Kind::noAudioTrack},
      {"missing file", dir / "missing.mov", dir / "d.m4a", {}, MediaExportError::Kind::noAudioTrack},
      {"cancelled", dir / "talk.mov", dir / "e.m4a", stopped.get_token(), MediaExportError::Kind::failed},
      {"no folder to write in", dir / "talk.mov", dir / "missing" / "f.m4a", {}, MediaExportError::Kind::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      MediaAssets::system().exportAudioM4A(row.source, row.destination, row.cancellation);
      // Reached only if the export returned without throwing.
      ADD_FAILURE() << "no error";
    } catch (const MediaExportError& error) {
      EXPECT_EQ(error.kind(), row.kind) << error.what();
      // Matches the row by its name, so renaming the row would silently drop the check of the
      // message.
      if (row.name == "cancelled") {
        EXPECT_STREQ(error.what(), "The export was cancelled");
      }
    }
  }
}

}  // namespace
}  // namespace vorn
