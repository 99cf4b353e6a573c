// A library moved whole keeps its meetings' audio: by the launch move from the earlier
// folder, by a plain mv of the whole folder to another path, and by a copy that leaves
// the earlier one in place. After the next launch every meeting's audio is found and
// plays, the launch repair gives a recording killed mid-way back to its own meeting and
// adds no "Recovered recording", and a deleted meeting leaves none of its audio behind.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Audio/PlaybackMixdown.hpp"
#include "Database/AppDatabase.hpp"
#include "Infra/FolderRelocation.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/AudioFile.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Stores/MeetingStore.hpp"
#include "database/LibraryFixture.hpp"
#include "support/CafFiles.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

constexpr double kRate = 16000;

enum class Move { launchMove, mv, copy };

// The library an earlier run left at `folder`: two finished meetings (a recording and an
// import) and a recording the application was killed in the middle of, with its last
// segment still open.
struct EarlierLibrary {
  UUID recorded = UUID::random();
  UUID imported = UUID::random();
  UUID killed = UUID::random();
  // The length of each meeting's audio, in seconds.
  std::map<UUID, double> seconds{{recorded, 2.0}, {imported, 1.5}, {killed, 1.0}};

  void write(const fs::path& folder) const {
    const fs::path sessions = folder / "sessions";
    const fs::path recordedAudio = sessions / recorded.uuidString() / "audio";
    caf::writePCM(recordedAudio / "track-mic-0000.caf", kRate, static_cast<std::int64_t>(2.0 * kRate));
    const fs::path importedAudio = sessions / imported.uuidString() / "audio";
    testing::writeWav16(importedAudio / "original.wav", static_cast<int>(kRate), 1,
                        std::vector<std::int16_t>(static_cast<std::size_t>(1.5 * kRate), 1000));
    const fs::path killedAudio = sessions / killed.uuidString() / "audio";
    caf::writePCM(killedAudio / "track-mic-0000.caf.partial", kRate, static_cast<std::int64_t>(1.0 * kRate), 1,
                      /*sizeUnknown=*/true);

    AppDatabase db = AppDatabase::onDisk(folder);
    auto add = [&](const UUID& id, const char* title, MeetingSource source, MeetingState state, const fs::path& audio) {
      Meeting meeting = fixture::meeting(title, 1'700'000'000'000, id);
      meeting.source = source;
      meeting.state = std::move(state);
      meeting.sessionPath = audio.string();
      db.insertMeeting(meeting);
    };
    add(recorded, "Recorded", MeetingSource::zoom, MeetingState::done{}, recordedAudio);
    add(imported, "Imported", MeetingSource::imported, MeetingState::done{}, importedAudio);
    add(killed, "Killed", MeetingSource::manual, MeetingState::recording{}, killedAudio);
  }
};

class LibraryMove : public ::testing::TestWithParam<Move> {
 protected:
  LibraryMove() : savedLog_(VornLog::configuration()) {
    VornLog::configure(LogConfiguration{LogHost::tests, true, false, home / "logs", 1 << 20});
  }
  ~LibraryMove() override { VornLog::configure(savedLog_); }

  // The events of the log file with this name.
  std::vector<nlohmann::json> logged(const std::string& event) const {
    std::vector<nlohmann::json> found;
    const std::string text = testing::readFile(home / "logs" / "vorn.jsonl");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto parsed = nlohmann::json::parse(text.substr(start, end - start));
      if (parsed["event"] == event) found.push_back(parsed);
    }
    return found;
  }

  TempFolder home;
  FakeStandardFolders folders = FakeStandardFolders::under(home.path());
  ScopedStandardFolders scoped{folders};
  LogConfiguration savedLog_;
};

TEST_P(LibraryMove, EveryMeetingKeepsItsAudio) {
  const fs::path library = home / "share" / "vorn";
  fs::path before;
  switch (GetParam()) {
    case Move::launchMove:
      before = home / "share" / "Vorn";
      break;
    case Move::mv:
    case Move::copy:
      before = home / "old disk" / "vorn";
      break;
  }
  const EarlierLibrary earlier;
  earlier.write(before);

  switch (GetParam()) {
    case Move::launchMove: {
      const auto outcomes = FolderRelocation::run();
      ASSERT_EQ(outcomes.size(), 1u);
      ASSERT_EQ(outcomes[0].result, FolderRelocation::Result::moved);
      break;
    }
    case Move::mv:
      fs::create_directories(library.parent_path());
      fs::rename(before, library);
      break;
    case Move::copy:
      fs::create_directories(library.parent_path());
      fs::copy(before, library, fs::copy_options::recursive);
      break;
  }
  ASSERT_EQ(VornPaths::applicationSupport(), library);
  const fs::path sessions = VornPaths::sessionsRoot();

  // The next launch, as the host makes it.
  auto store = MeetingStore::make(AppDatabase::onDisk(VornPaths::applicationSupport()), sessions);
  ASSERT_EQ(logged("library.sessionPathsMoved").size(), 1u);
  EXPECT_EQ(logged("library.sessionPathsMoved")[0]["meetings"], 3);

  const std::vector<Meeting> listed = store->meetings.value();
  ASSERT_EQ(listed.size(), 3u) << "no \"Recovered recording\" is added";
  EXPECT_EQ(store->recoveredMeetingIDs.value(), std::vector<UUID>{earlier.killed})
      << "the killed recording is given back to its own meeting";
  const Meeting killed = *store->meeting(earlier.killed);
  const auto* failed = killed.state.as<MeetingState::failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->reason, AppDatabase::interruptedReason) << "its audio was recovered";
  EXPECT_EQ(killed.durationMs, 1000);

  for (const Meeting& meeting : listed) {
    SCOPED_TRACE(meeting.title);
    ASSERT_TRUE(meeting.sessionPath);
    const fs::path audio(*meeting.sessionPath);
    EXPECT_EQ(audio, sessions / meeting.id.uuidString() / "audio") << "the library's own folder";
    // It plays: the listening file is mixed from the audio found there, whole.
    const fs::path listening = PlaybackMixdown::ensurePlaybackFileSerialized(audio);
    EXPECT_EQ(listening.parent_path(), audio.parent_path());
    const auto info = AudioFile::current().info(listening);
    ASSERT_TRUE(info && info->seconds());
    EXPECT_NEAR(*info->seconds(), earlier.seconds.at(meeting.id), 0.05);
  }

  // A deleted meeting leaves no audio behind; a copy left elsewhere is not the library's.
  store->deleteMeeting(earlier.recorded);
  EXPECT_FALSE(fs::exists(sessions / earlier.recorded.uuidString()));
  if (GetParam() == Move::copy) {
    EXPECT_TRUE(fs::exists(before / "sessions" / earlier.recorded.uuidString()));
  }

  // A launch after that finds nothing to move or recover.
  store.reset();
  auto again = MeetingStore::make(AppDatabase::onDisk(VornPaths::applicationSupport()), sessions);
  EXPECT_EQ(again->meetings.value().size(), 2u);
  EXPECT_TRUE(again->recoveredMeetingIDs.value().empty());
  EXPECT_EQ(logged("library.sessionPathsMoved").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Moves, LibraryMove, ::testing::Values(Move::launchMove, Move::mv, Move::copy),
                         [](const ::testing::TestParamInfo<Move>& info) {
                           switch (info.param) {
                             case Move::launchMove:
                               return "LaunchMove";
                             case Move::mv:
                               return "Mv";
                             case Move::copy:
                               return "CopyBesideTheEarlier";
                           }
                           return "";
                         });

}  // namespace
}  // namespace vorn
