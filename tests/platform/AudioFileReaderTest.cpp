#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeAudioFileReader.hpp"
#include "Platform/MonoConverter.hpp"
#include "support/CafFiles.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::vector<float> readAll(ReadableAudioFile& file, std::int64_t chunk) {
  const int channels = file.processingFormat().channelCount;
  std::vector<float> all;
  std::vector<float> buffer(static_cast<std::size_t>(chunk * channels));
  for (;;) {
    std::int64_t n = file.read(buffer.data(), chunk);
    if (n == 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n * channels);
  }
  return all;
}

// The saw tooth of the CAF fixtures, as the reader hands it out.
float sawTooth(std::int64_t i) { return static_cast<float>((i % 200) * 10) / 32768.0f; }

struct FormatCase {
  std::string name;
  std::function<fs::path(const TempFolder&)> make;
  double rate;
  int channels;
  std::int64_t frames;  // what reading to the end returns
  bool sawTooth;        // samples are the fixtures' saw tooth, exactly
  float tolerance;      // between a read after positioning and the sequential read
};

// GoogleTest prints a case by its name, not its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::int16_t> stereoRamp(std::int64_t frames) {
  std::vector<std::int16_t> samples;
  for (std::int64_t i = 0; i < frames; ++i) {
    samples.push_back(static_cast<std::int16_t>(i % 30000));
    samples.push_back(static_cast<std::int16_t>(-(i % 20000)));
  }
  return samples;
}

std::vector<float> sine(double frequency, double rate, std::int64_t frames, int channels) {
  std::vector<float> samples;
  for (std::int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      samples.push_back(0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate)));
    }
  }
  return samples;
}

std::vector<FormatCase> formatCases() {
  return {
      {"PCM CAF", [](const TempFolder& f) { caf::writePCM(f / "a.caf", 48000, 100000); return f / "a.caf"; }, 48000, 1,
       100000, true, 0},
      {"PCM CAF without size, torn last sample",
       [](const TempFolder& f) {
         caf::writePCM(f / "b.caf", 44100, 70001, 1, true);
         std::string bytes = testing::readFile(f / "b.caf");
         testing::writeFile(f / "b.caf", bytes.substr(0, bytes.size() - 1));
         return f / "b.caf";
       },
       44100, 1, 70000, true, 0},
      {"FLAC CAF", [](const TempFolder& f) { caf::writeFLAC(f / "c.caf", 48000, 100000); return f / "c.caf"; }, 48000, 1,
       100000, true, 0},
      {"WAV stereo",
       [](const TempFolder& f) {
         testing::writeWav16(f / "d.wav", 16000, 2, stereoRamp(50000));
         return f / "d.wav";
       },
       16000, 2, 50000, false, 0},
      {"WAV cut short of its stated length",
       [](const TempFolder& f) {
         testing::writeWav16(f / "cut.wav", 16000, 2, stereoRamp(50000));
         std::string bytes = testing::readFile(f / "cut.wav");
         testing::writeFile(f / "cut.wav", bytes.substr(0, bytes.size() - 1001));
         return f / "cut.wav";
       },
       16000, 2, 49749, false, 0},
      {"WAV with a chunk after its samples",
       [](const TempFolder& f) {
         testing::writeWav16(f / "tail.wav", 16000, 2, stereoRamp(50000));
         std::string bytes = testing::readFile(f / "tail.wav") + std::string("LIST\x04\0\0\0INFO", 12);
         testing::writeFile(f / "tail.wav", bytes);
         return f / "tail.wav";
       },
       16000, 2, 50000, false, 0},
      {"M4A stereo",
       [](const TempFolder& f) {
         testing::writeM4A(f / "e.m4a", 48000, 2, sine(440, 48000, 96000, 2));
         return f / "e.m4a";
       },
       48000, 2, -1, false, 1e-5f},
  };
}

class AudioFileFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AudioFileFormats, LengthIsWhatReadingReturnsAndPositioningIsSampleAccurate) {
  const FormatCase& c = GetParam();
  TempFolder folder;
  fs::path path = c.make(folder);
  auto file = AudioFileReader::system().open(path);
  ASSERT_EQ(file->processingFormat(), (AudioProcessingFormat{c.rate, c.channels}));
  const std::int64_t length = file->length();
  if (c.frames >= 0) {
    EXPECT_EQ(length, c.frames);
  }

  std::vector<float> all = readAll(*file, 4093);
  ASSERT_EQ(static_cast<std::int64_t>(all.size()), length * c.channels);
  EXPECT_EQ(file->framePosition(), length);
  for (std::int64_t i = 0; c.sawTooth && i < length; ++i) {
    ASSERT_EQ(all[i], sawTooth(i)) << i;
  }
  const auto ramp = c.name.starts_with("WAV") ? stereoRamp(length) : std::vector<std::int16_t>();
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ASSERT_EQ(all[i] * 32768.0f, ramp[i]) << i;
  }
  if (c.name == "M4A stereo") {
    EXPECT_NEAR(static_cast<double>(length), 96000, 1024);
  }

  // Forwards, backwards, across packet and frame boundaries, at the very end.
  for (std::int64_t position : {std::int64_t{30000}, std::int64_t{1}, std::int64_t{4095}, std::int64_t{4096},
                                length - 1000, std::int64_t{0}, std::int64_t{40000}, std::int64_t{39000}, length}) {
    file->setFramePosition(position);
    ASSERT_EQ(file->framePosition(), position);
    std::vector<float> got(2000 * c.channels);
    std::int64_t n = file->read(got.data(), 2000);
    ASSERT_EQ(n, std::min<std::int64_t>(2000, length - position)) << position;
    for (std::int64_t i = 0; i < n * c.channels; ++i) {
      ASSERT_NEAR(got[i], all[position * c.channels + i], c.tolerance) << "position " << position << " sample " << i;
    }
  }
  file->setFramePosition(length + 10);
  EXPECT_EQ(file->framePosition(), length);
  file->setFramePosition(-5);
  EXPECT_EQ(file->framePosition(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, AudioFileFormats, ::testing::ValuesIn(formatCases()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(AudioFileReader, RefusesWhatIsNotAudio) {
  TempFolder folder;
  testing::writeFile(folder / "notes.txt", "hello, these are notes and not audio at all");
  testing::writeFile(folder / "empty.caf", "");
  std::string noise;
  for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
  testing::writeFile(folder / "noise.mp3", noise);
  for (const char* name : {"missing.caf", "notes.txt", "empty.caf", "noise.mp3", ""}) {
    EXPECT_THROW(AudioFileReader::system().open(folder / name), AudioFileError) << name;
  }
}

TEST(AudioFileReader, TheFakeKeepsTheSameRulesAndFailsOnRequest) {
  FakeAudioFileReader fake;
  fake.put("/a.caf", {{48000, 2}, {1, 2, 3, 4, 5, 6}, std::nullopt});
  fake.put("/b.caf", {{48000, 1}, {1, 2, 3, 4}, 2});
  ScopedAudioFileReader scoped(fake);
  EXPECT_THROW(AudioFileReader::current().open("/missing.caf"), AudioFileError);
  auto a = AudioFileReader::current().open("/a.caf");
  EXPECT_EQ(a->length(), 3);
  a->setFramePosition(1);
  float out[4];
  ASSERT_EQ(a->read(out, 2), 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[3], 6);
  EXPECT_EQ(a->read(out, 2), 0);
  auto b = AudioFileReader::current().open("/b.caf");
  EXPECT_EQ(b->read(out, 2), 2);
  EXPECT_THROW(b->read(out, 2), AudioFileError);
}

TEST(MonoConverter, GivesTheSameSamplesHoweverTheInputIsCut) {
  struct Case {
    double from;
    int channels;
    double to;
  };
  for (Case c : {Case{44100, 1, 48000}, Case{48000, 2, 16000}, Case{48000, 2, 48000}, Case{22050, 3, 48000}}) {
    const std::int64_t frames = 30011;
    std::vector<float> input = sine(1000, c.from, frames, c.channels);
    std::vector<float> whole;
    auto converter = MonoConverter::make(c.from, c.channels, c.to);
    converter->push(input.data(), frames, whole);
    converter->finish(whole);
    EXPECT_NEAR(static_cast<double>(whole.size()), frames * c.to / c.from, 2) << c.from << "→" << c.to;

    for (std::int64_t piece : {std::int64_t{1}, std::int64_t{7}, std::int64_t{4096}}) {
      std::vector<float> pieces;
      auto chunked = MonoConverter::make(c.from, c.channels, c.to);
      for (std::int64_t done = 0; done < frames; done += piece) {
        chunked->push(input.data() + done * c.channels, std::min(piece, frames - done), pieces);
      }
      chunked->finish(pieces);
      ASSERT_EQ(pieces, whole) << c.from << "→" << c.to << " in pieces of " << piece;
    }
  }
}

TEST(MonoConverter, MixesByTheMeanOfTheChannels) {
  // A call recorded one side per channel: the right side alone must still be heard.
  std::vector<float> stereo = {0.0f, 0.8f, 0.0f, -0.4f, 1.0f, 1.0f};
  std::vector<float> mono;
  auto converter = MonoConverter::make(16000, 2, 16000);
  converter->push(stereo.data(), 3, mono);
  converter->finish(mono);
  EXPECT_EQ(mono, (std::vector<float>{0.4f, -0.2f, 1.0f}));

  EXPECT_THROW(MonoConverter::make(0, 1, 48000), std::invalid_argument);
  EXPECT_THROW(MonoConverter::make(48000, 0, 48000), std::invalid_argument);
  EXPECT_THROW(MonoConverter::make(48000, 1, NAN), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
