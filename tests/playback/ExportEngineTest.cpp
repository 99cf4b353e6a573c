/*
 * Runs ExportEngine on a session folder in a temporary directory and compares what lands at the
 * destination: the listening file's bytes for audio, ExportRenderer's text for markdown and plain
 * text. A test first lays out as much of the session as it needs (imported audio, a listening file
 * or an empty audio folder), then exports. The error tests catch what the export throws and then
 * look at the destination, most of them also at its folder, since a failed export must leave
 * neither a changed file nor a leftover beside it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Audio/ExportEngine.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Engines/Export/ExportRenderer.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class ExportEngineTest : public ::testing::Test {
 protected:
  // The session path names the audio folder, while the listening file lies one level up, beside
  // that folder.
  Meeting meeting(bool withAudio = true) const {
    Meeting m;
    m.id = UUID::random();
    m.title = "Weekly sync";
    m.durationMs = 3000;
    if (withAudio) m.sessionPath = (temp / "session" / "audio").string();
    return m;
  }
  // An audio folder holding imported audio, from which the mixdown can make the listening file.
  void importedAudio() const {
    std::vector<std::int16_t> samples(16000);
    // A sawtooth from 0 to 7999, so the audio is not silence and fits 16 bits: i = 82 gives 7954,
    // i = 83 wraps from 8051 to 51.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 97) % 8000);
    testing::writeWav16(temp / "session" / "audio" / "original.wav", 16000, 1, samples);
  }
  void listeningFile() const {
    fs::create_directories(temp / "session" / "audio");
    // 96000 interleaved samples on two channels at 48 kHz make one second.
    testing::writeM4A(temp / "session" / "playback.m4a", 48000, 2, std::vector<float>(96000, 0.25f));
  }
  void run(const Meeting& m, ExportOptions options, const fs::path& to) const {
    engine.exportMeeting(m, std::nullopt, std::nullopt, {}, options, to).value();
  }
  // Files beside `file` other than itself: what a failed write would leave behind.
  std::vector<fs::path> strays(const fs::path& file) const {
    // directory_iterator throws when the folder does not exist, so the destination must have been
    // written before this is called.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path() != file) found.push_back(entry.path());
    }
    return found;
  }

  testing::TempFolder temp;
  FakeLocale locale{"en_US"};
  // Declared after the locale it is given, so it is destroyed first; destination likewise needs
  // temp before it.
  ScopedLocale scopedLocale{locale};
  ExportEngine engine;
  const fs::path destination = temp / "out" / "export.m4a";
};

TEST_F(ExportEngineTest, AudioOfAMeetingWithoutAudioIsRefused) {
  writeFile(destination, "previous");
  try {
    run(meeting(false), {ExportFormat::audio, true, true, true, true}, destination);
    FAIL() << "no error";
  } catch (const ExportEngine::ExportError& e) {
    EXPECT_EQ(e.kind(), ExportEngine::ExportError::Kind::noAudio);
    EXPECT_EQ(e, ExportEngine::ExportError(ExportEngine::ExportError::Kind::noAudio));
    EXPECT_STREQ(e.what(), "This meeting has no exportable audio (demo data or audio already cleaned up)");
  }
  EXPECT_EQ(readFile(destination), "previous");
  EXPECT_TRUE(strays(destination).empty());
}

TEST_F(ExportEngineTest, AudioIsAByteCopyOfTheListeningFileWhateverTheSwitches) {
  listeningFile();
  const std::string listening = readFile(temp / "session" / "playback.m4a");
  writeFile(destination, "an older export");
  for (bool include : {true, false}) {
    // The two passes give each switch both values, and the second replaces the first one's export.
    run(meeting(), {ExportFormat::audio, include, !include, include, !include}, destination);
    EXPECT_EQ(readFile(destination), listening) << include;
  }
  EXPECT_TRUE(strays(destination).empty());
}

TEST_F(ExportEngineTest, AMissingListeningFileIsMixedFirstAndStays) {
  importedAudio();
  // Nothing has been written to the destination here, so its folder has to be made first.
  fs::create_directories(destination.parent_path());
  run(meeting(), {ExportFormat::audio, false, false, false, false}, destination);
  ASSERT_TRUE(fs::exists(temp / "session" / "playback.m4a"));
  EXPECT_EQ(readFile(destination), readFile(temp / "session" / "playback.m4a"));
}

TEST_F(ExportEngineTest, MixdownErrorsPassThrough) {
  // The audio folder exists but is empty: the meeting has an audio path, so the export gets past
  // noAudio, and the mixdown's own error type reaches the caller.
  fs::create_directories(temp / "session" / "audio");
  try {
    run(meeting(), {ExportFormat::audio, false, false, false, false}, destination);
    FAIL() << "no error";
  } catch (const PlaybackMixdown::MixdownError& e) {
    EXPECT_EQ(e.kind(), PlaybackMixdown::MixdownError::Kind::noAudioSegments);
  }
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ExportEngineTest, AFailedWriteLeavesThePreviousFileWhole) {
  // The mixdown returns a listening file that exists whatever its content; this one is
  // long enough for the copy to take several writes.
  fs::create_directories(temp / "session" / "audio");
  // 5 << 19 is 2,621,440 bytes. The row that fails the third write depends on this size: if the
  // copy took fewer writes, nothing would throw.
  std::string bytes(5u << 19, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  writeFile(temp / "session" / "playback.m4a", bytes);
  struct Row {
    const char* name;
    ExportFormat format;
    int failWriteAt;
  } rows[] = {
      {"audio copy, first write", ExportFormat::audio, 1},
      {"audio copy, a later write", ExportFormat::audio, 3},
      {"markdown", ExportFormat::markdown, 1},
      {"plain text", ExportFormat::txt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(destination, "previous");
    // A new fault object for each row starts from fresh settings. It is installed only after
    // "previous" is written and goes out of scope before the next row writes it again.
    FaultyFileIO io;
    io.failWriteAt = row.failWriteAt;
    io.shortWriteBytes = 10;
    ScopedFileIO scoped(io);
    EXPECT_THROW(run(meeting(), {row.format, true, true, true, true}, destination), fs::filesystem_error);
    EXPECT_EQ(readFile(destination), "previous");
    EXPECT_TRUE(strays(destination).empty());
  }
}

TEST_F(ExportEngineTest, TextReplacesTheDestination) {
  Transcript transcript;
  const Meeting m = meeting(false);
  const ExportOptions options{ExportFormat::markdown, true, true, true, true};
  // Much longer than the rendered text, so an export that overwrote without truncating would leave
  // a tail of x and fail the comparison.
  writeFile(destination, std::string(100000, 'x'));
  engine.exportMeeting(m, transcript, std::nullopt, {}, options, destination).value();
  EXPECT_EQ(readFile(destination), ExportRenderer::markdown(m, &transcript, nullptr, {}, options));
  const ExportOptions plain{ExportFormat::txt, false, true, false, true};
  engine.exportMeeting(m, transcript, std::nullopt, {}, plain, destination).value();
  EXPECT_EQ(readFile(destination), ExportRenderer::plainText(m, &transcript, nullptr, {}, plain));
  // The comparisons above use the renderer on both sides and would hold even for empty text; the
  // title shows that the meeting is in it.
  EXPECT_NE(readFile(destination).find("Weekly sync"), std::string::npos);
  EXPECT_TRUE(strays(destination).empty());
}

}  // namespace
}  // namespace vorn
