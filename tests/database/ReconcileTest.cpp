// The launch repair: interrupted states and the recovery of orphan session folders.

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/CafFiles.hpp"
#include "Database/AppDatabase.hpp"
#include "Platform/Fake/FakeAudioFile.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "support/TempFolder.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

namespace fs = std::filesystem;

// Compared as exact text. It is expected under the English locale of a later test too, beside a
// recovered-audio reason in English.
const char* const kInterrupted = "上次处理被中断,可重新转写";

TEST(Reconcile, InterruptedMeetingsFailAndOthersStay) {
  AppDatabase db = AppDatabase::inMemory();
  struct Case {
    const char* name;
    MeetingState state;
    MeetingState expected;
  };
  const Case cases[] = {
      {"recording", MeetingState::recording{}, MeetingState::failed{kInterrupted}},
      {"processing", MeetingState::processing{0.5, "Transcribing"}, MeetingState::failed{kInterrupted}},
      {"pendingSummary", MeetingState::pendingSummary{}, MeetingState::pendingSummary{}},
      {"done", MeetingState::done{}, MeetingState::done{}},
      {"failed", MeetingState::failed{"disk full"}, MeetingState::failed{"disk full"}},
  };
  // Maps each id to its case by pointer, so the array must outlive the map. Lookup by id is needed
  // because the fetch does not return meetings in the order of the cases.
  std::map<UUID, const Case*> byID;
  for (const auto& c : cases) {
    Meeting m = fixture::meeting(c.name, 1'000);
    m.state = c.state;
    db.insertMeeting(m);
    byID[m.id] = &c;
  }
  // Backdates every row, so that afterwards a newer stamp marks exactly the rows the repair wrote
  // to.
  db.writer->write([](Connection& c) { c.execute("UPDATE meetings SET updated_at = '2000-01-01 00:00:00.000'"); });

  // Without a sessions root only the states are repaired. The result lists recovered recordings,
  // not changed rows, so it is empty although two meetings change.
  EXPECT_TRUE(db.reconcileOnLaunch(std::nullopt).empty());
  for (const auto& m : db.fetchAllMeetings()) {
    const Case& c = *byID.at(m.id);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.state, c.expected);
    // The id is unique, so the count is 0 or 1 and converts to bool; the bound lies a day after
    // the backdated stamp.
    bool changed = fixture::count(db, "SELECT COUNT(*) FROM meetings WHERE id = ? AND updated_at > '2000-01-02'", {m.id});
    // Rows whose state stays must not be written at all, or their updated_at would move at every
    // launch.
    EXPECT_EQ(changed, c.state != c.expected);
    EXPECT_EQ(fixture::count(db, "SELECT COUNT(*) FROM meetings WHERE id = ? AND state_progress IS NULL AND state_stage IS NULL", {m.id}), 1);
  }
}

TEST(Reconcile, OrphanFolderBecomesAFailedMeetingOfItsLongestTrack) {
  TempFolder root;
  FakeLocale english("en_US");
  // Makes the fake locale current for this scope. The fake is declared first, so it is destroyed
  // last and is still there when the scope ends.
  ScopedLocale locale(english);
  fs::path audio = root.path() / "2026-03-01-session" / "audio";
  // No fake audio reader is installed in this test, so the durations come from the files written
  // here: 480000 / 48000 = 10 s and 192000 / 48000 = 4 s.
  caf::writePCM(audio / "track-mic-0000.caf.partial", 48000, 480000, 1, true);  // 10 s, cut short
  caf::writeFLAC(audio / "track-sys-0000.caf", 48000, 192000);                  // 4 s
  AppDatabase db = AppDatabase::inMemory();

  Date before = Date::now();
  auto recovered = db.reconcileOnLaunch(root.path());
  // An ASSERT, since the next line takes the first element.
  ASSERT_EQ(recovered.size(), 1u);
  const Meeting& m = recovered[0];
  // The partial segment is sealed, that is, renamed without its ".partial" ending, so the old name
  // must be gone.
  EXPECT_TRUE(fs::exists(audio / "track-mic-0000.caf"));
  EXPECT_FALSE(fs::exists(audio / "track-mic-0000.caf.partial"));
  // The longer track decides: 10 s from the microphone track, neither the 4 s of the other nor the
  // sum of 14 s.
  EXPECT_EQ(m.durationMs, 10'000);
  EXPECT_EQ(m.state, MeetingState(MeetingState::failed{
                         "Recording was interrupted \xE2\x80\x94 audio recovered, ready to transcribe again"}));
  EXPECT_EQ(m.source, MeetingSource::manual);
  EXPECT_EQ(m.language, TranscriptionLanguage::chineseMixed);
  EXPECT_FALSE(m.titleIsCustom);
  EXPECT_FALSE(m.summaryTitle.has_value());
  // The path stored is the "audio" folder itself, not the session folder above it; later launches
  // match folders by this path.
  EXPECT_EQ(m.sessionPath, audio.string());
  // The millisecond of slack allows for a created time cut to whole milliseconds.
  EXPECT_GE(m.createdAt.timeIntervalSince1970(), before.timeIntervalSince1970() - 0.001);
  // "MMMd jmm" in English (United States): "Mar 1, 9:05 AM", the blank before the day
  // period possibly a narrow no-break space.
  EXPECT_TRUE(std::regex_match(m.title, std::regex("Recovered recording [A-Z][a-z]{2} [0-9]{1,2}, [0-9]{1,2}:[0-9]{2}"
                                                   "( |\xE2\x80\xAF)(AM|PM)")))
      << m.title;
  ASSERT_EQ(db.fetchAllMeetings().size(), 1u);
  EXPECT_EQ(db.fetchAllMeetings()[0].id, m.id);
  EXPECT_EQ(db.fetchAllMeetings()[0].title, m.title);
  EXPECT_EQ(db.search("recovered").size(), 1u);  // inserted with its title search row

  // The folder now belongs to a meeting, so a second launch must not recover it again.
  EXPECT_TRUE(db.reconcileOnLaunch(root.path()).empty());
}

TEST(Reconcile, WhatCountsAsRecordedAudio) {
  struct Segment {
    const char* name;
    AudioFileInfo info;
  };
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::optional<std::int64_t> durationMs;  // none: not recovered
  };
  // Each info is frames, sample rate, channels. The limit is strict: 200 frames at 1000 Hz are 200
  // ms and are refused, 201 pass. Segments of one track add up: 30 s + 600000 / 48000 = 12.5 s
  // gives 42'500 ms. Between tracks the longest counts, 2000 ms and not 3000, and a second channel
  // does not change the length.
  const Case cases[] = {
      {"200 ms is too short", {{"track-mic-0000.caf", {200, 1000, 1}}}, std::nullopt},
      {"201 ms is enough", {{"track-mic-0000.caf", {201, 1000, 1}}}, 201},
      {"one track's segments add up", {{"track-sys-0000.caf", {30 * 48000, 48000, 1}}, {"track-sys-0001.caf", {600000, 48000, 1}}}, 42'500},
      {"the longest track, not the sum", {{"track-mic-0000.caf", {1000, 1000, 1}}, {"track-sys-0000.caf", {2000, 1000, 2}}}, 2'000},
      {"no segment files", {{"notes.caf", {48000, 48000, 1}}, {"track-mic-0000.wav", {48000, 48000, 1}}}, std::nullopt},
      {"only unreadable segments", {{"track-mic-0000.caf", {0, 0, 0}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    // The files on disk hold a single "x"; their presence comes from the disk, but their length
    // comes from this fake, looked up by path.
    FakeAudioFile files;
    ScopedAudioFile scoped(files);
    fs::path audio = root.path() / "S" / "audio";
    fs::create_directories(audio);
    for (const auto& s : c.segments) {
      std::ofstream(audio / s.name) << "x";
      // A rate of 0 marks a segment as unreadable: the file exists, but the fake has no info for
      // it.
      if (s.info.sampleRate > 0) files.files[audio / s.name] = s.info;
    }
    // A new database and a new root for each case, so that no earlier meeting or folder affects
    // the result.
    AppDatabase db = AppDatabase::inMemory();
    auto recovered = db.reconcileOnLaunch(root.path());
    if (c.durationMs) {
      ASSERT_EQ(recovered.size(), 1u);
      EXPECT_EQ(recovered[0].durationMs, *c.durationMs);
    } else {
      EXPECT_TRUE(recovered.empty());
    }
  }
}

TEST(Reconcile, KnownFoldersFilesAndMissingRootsAreLeftAlone) {
  TempFolder root;
  FakeAudioFile files;
  ScopedAudioFile scoped(files);
  AppDatabase db = AppDatabase::inMemory();
  fs::path known = root.path() / "known" / "audio";
  fs::create_directories(known);
  // This folder is named by a meeting, so it is no orphan, and its partial segment must keep its
  // name.
  std::ofstream(known / "track-mic-0000.caf.partial") << "x";
  Meeting m = fixture::meeting("known", 1'000);
  m.sessionPath = known.string();
  db.insertMeeting(m);
  // A plain file where session folders are expected has to be passed over.
  std::ofstream(root.path() / "loose-file") << "x";

  // A partial segment beside a sealed one of the same name is not sealed over it.
  fs::path clash = root.path() / "clash" / "audio";
  fs::create_directories(clash);
  std::ofstream(clash / "track-mic-0000.caf.partial") << "partial";
  std::ofstream(clash / "track-mic-0000.caf") << "sealed";
  // Only the sealed file has an info, 5000 / 1000 = 5 s, which is enough to recover the folder.
  files.files[clash / "track-mic-0000.caf"] = {5000, 1000, 1};

  auto recovered = db.reconcileOnLaunch(root.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].sessionPath, clash.string());
  EXPECT_TRUE(fs::exists(known / "track-mic-0000.caf.partial"));
  EXPECT_TRUE(fs::exists(clash / "track-mic-0000.caf.partial"));
  std::string sealed;
  std::getline(std::ifstream(clash / "track-mic-0000.caf"), sealed);
  // The content tells what existence cannot: a rename on POSIX silently replaces its target, so
  // sealing over this file would leave "partial" in it.
  EXPECT_EQ(sealed, "sealed");

  // A root that does not exist gives an empty result and no exception.
  EXPECT_TRUE(db.reconcileOnLaunch(root.path() / "missing").empty());
}

// A recording cut short keeps its own meeting: the row knew its audio folder since the
// recording began, so the repair gives it that audio rather than adding a second meeting.
TEST(Reconcile, ARecordingCutShortGetsItsAudioBackInItsOwnMeeting) {
  FakeLocale english("en_US");
  ScopedLocale locale(english);
  FakeAudioFile files;
  ScopedAudioFile scoped(files);
  TempFolder root, elsewhere;
  struct Case {
    const char* name;
    MeetingState state;
    fs::path audio;
    std::vector<std::pair<const char*, AudioFileInfo>> segments;
    std::optional<std::int64_t> adoptedMs;  // none: only failed as interrupted
  };
  // Only the first case gets its audio back: its microphone track has 30'000 + 12'500 = 42'500 ms,
  // more than the other track's 4000. The others each miss one condition: B has only 200 ms, C
  // lies outside the root that is scanned, and D was processing rather than recording, although it
  // has 5 s of audio.
  const Case cases[] = {
      {"recording with audio", MeetingState::recording{}, root.path() / "A" / "audio",
       {{"track-mic-0000.caf", {30 * 1000, 1000, 1}}, {"track-mic-0001.caf.partial", {12'500, 1000, 1}},
        {"track-sys-0000.caf.partial", {4000, 1000, 1}}},
       42'500},
      {"recording of 200 ms", MeetingState::recording{}, root.path() / "B" / "audio",
       {{"track-mic-0000.caf.partial", {200, 1000, 1}}}, std::nullopt},
      {"recording outside the sessions root", MeetingState::recording{}, elsewhere.path() / "C" / "audio",
       {{"track-mic-0000.caf.partial", {5000, 1000, 1}}}, std::nullopt},
      {"processing", MeetingState::processing{0.5, "Transcribing"}, root.path() / "D" / "audio",
       {{"track-mic-0000.caf", {5000, 1000, 1}}}, std::nullopt},
  };
  AppDatabase db = AppDatabase::inMemory();
  std::map<UUID, const Case*> byID;
  for (const auto& c : cases) {
    fs::create_directories(c.audio);
    for (const auto& [name, info] : c.segments) {
      std::ofstream(c.audio / name) << "x";
      fs::path sealed = c.audio / name;
      // Infos are stored under the sealed name, since that is where a partial segment is after the
      // repair: "track-mic-0001.caf.partial" becomes "track-mic-0001.caf". replace_extension()
      // without an argument drops only the last ending.
      if (sealed.extension() == ".partial") sealed.replace_extension();
      files.files[sealed] = info;
    }
    Meeting m = fixture::meeting(c.name, 1'000);
    m.state = c.state;
    // Starts at 0, so a duration other than 0 afterwards can only come from the repair.
    m.durationMs = 0;
    m.sessionPath = c.audio.string();
    db.insertMeeting(m);
    byID[m.id] = &c;
  }

  const auto recovered = db.reconcileOnLaunch(root.path());
  ASSERT_EQ(recovered.size(), 1u) << "no second meeting for any of them";
  EXPECT_EQ(byID.at(recovered[0].id)->name, std::string("recording with audio"));
  const auto meetings = db.fetchAllMeetings();
  ASSERT_EQ(meetings.size(), std::size(cases));
  for (const auto& m : meetings) {
    const Case& c = *byID.at(m.id);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.sessionPath, c.audio.string());
    // The meeting keeps its own title; a "Recovered recording" title is for folders that had no
    // meeting.
    EXPECT_EQ(m.title, c.name);
    if (c.adoptedMs) {
      EXPECT_EQ(m.durationMs, *c.adoptedMs);
      EXPECT_EQ(m.state, MeetingState(MeetingState::failed{
                             "Recording was interrupted \xE2\x80\x94 audio recovered, ready to transcribe again"}));
      // The returned meeting equals the stored row in every compared field, so a caller need not
      // fetch it again.
      EXPECT_EQ(m, recovered[0]);
      EXPECT_TRUE(fs::exists(c.audio / "track-mic-0001.caf"));
      EXPECT_TRUE(fs::exists(c.audio / "track-sys-0000.caf"));
    } else {
      // Not adopted: the duration stays 0 and the reason is the plain interruption, without a
      // promise of recovered audio.
      EXPECT_EQ(m.durationMs, 0);
      EXPECT_EQ(m.state, MeetingState(MeetingState::failed{kInterrupted}));
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere.path() / "C" / "audio" / "track-mic-0000.caf.partial"))
      << "a folder outside the sessions root is not touched";
  // The repair left every one of these meetings in the failed state, so none is a cut-short
  // recording any more.
  EXPECT_TRUE(db.reconcileOnLaunch(root.path()).empty()) << "the next launch recovers nothing";
}

// Rows of a library that was moved whole name folders where it used to be: a folder is
// found at its place under the sessions root, so a recording cut short gets its audio
// back in its own meeting, and a finished meeting's folder is no orphan.
TEST(Reconcile, FoldersOfAMovedLibraryAreFoundAtTheirPlace) {
  FakeLocale english("en_US");
  ScopedLocale locale(english);
  FakeAudioFile files;
  ScopedAudioFile scoped(files);
  TempFolder root;
  // Nothing is created here. What ties a row to its folder is the end of the path, such as
  // "E/audio", which also exists under the new root.
  const fs::path gone = "/library/that/moved/sessions";
  AppDatabase db = AppDatabase::inMemory();
  // Sets up a folder at the new place and a row that names the old one. Both calls build the same
  // audio, so only the state can explain a different outcome.
  auto add = [&](const char* folder, MeetingState state) {
    const fs::path audio = root.path() / folder / "audio";
    fs::create_directories(audio);
    std::ofstream(audio / "track-mic-0000.caf.partial") << "x";
    files.files[audio / "track-mic-0000.caf"] = {5000, 1000, 1};
    Meeting m = fixture::meeting(folder, 1'000);
    m.state = std::move(state);
    m.durationMs = 0;
    m.sessionPath = (gone / folder / "audio").string();
    db.insertMeeting(m);
    return m.id;
  };
  const UUID cutShort = add("E", MeetingState::recording{});
  const UUID finished = add("F", MeetingState::done{});

  const auto recovered = db.reconcileOnLaunch(root.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].id, cutShort);
  EXPECT_EQ(recovered[0].durationMs, 5000);
  // The stored path is replaced by the folder's present one, so that the audio can be opened from
  // the row.
  EXPECT_EQ(recovered[0].sessionPath, (root.path() / "E" / "audio").string()) << "where its audio is now";
  EXPECT_EQ(db.fetchAllMeetings().size(), 2u) << "no \"Recovered recording\" for either folder";
  for (const auto& m : db.fetchAllMeetings()) {
    if (m.id == finished) {
      // A finished meeting keeps its state, although its folder holds a partial segment of 5 s.
      EXPECT_EQ(m.state, MeetingState(MeetingState::done{}));
    }
  }
  EXPECT_TRUE(db.reconcileOnLaunch(root.path()).empty());
}

// The scan follows no symbolic link: not a linked session folder, not a linked "audio"
// folder, not a linked segment; and a segment that is no regular file is never opened.
TEST(Reconcile, LinksAndSpecialFilesAreNotRecordedAudio) {
  TempFolder root;
  FakeAudioFile files;
  ScopedAudioFile scoped(files);
  fs::path sessions = root.path() / "sessions";
  // Lies beside the scanned folder, not in it, so the scan could reach this audio only through a
  // link.
  fs::path real = root.path() / "real" / "audio";
  fs::create_directories(real);
  std::ofstream(real / "track-mic-0000.caf") << "x";
  std::ofstream(real / "track-sys-0000.caf.partial") << "x";
  files.files[real / "track-mic-0000.caf"] = {5000, 1000, 1};

  fs::create_directories(sessions);
  // Points at the parent of "audio", so a scan that followed the link would find the usual layout
  // of a session below it.
  fs::create_directory_symlink(real.parent_path(), sessions / "linked-session");
  fs::create_directories(sessions / "linked-audio");
  fs::create_directory_symlink(real, sessions / "linked-audio" / "audio");
  fs::path segments = sessions / "linked-segment" / "audio";
  fs::create_directories(segments);
  fs::create_symlink(real / "track-mic-0000.caf", segments / "track-mic-0000.caf");
  // The linked path gets an info of 5 s as well; an empty result then means the link was refused,
  // not that its audio could not be read.
  files.files[segments / "track-mic-0000.caf"] = {5000, 1000, 1};
  fs::create_symlink(real / "track-sys-0000.caf.partial", segments / "track-sys-0000.caf.partial");
  fs::path fifo = sessions / "fifo" / "audio";
  fs::create_directories(fifo);
  // Opening a FIFO for reading blocks until a writer opens it, and there is none here, so a scan
  // that opened it would hang.
  ASSERT_EQ(mkfifo((fifo / "track-mic-0000.caf").c_str(), 0600), 0);
  files.files[fifo / "track-mic-0000.caf"] = {5000, 1000, 1};

  AppDatabase db = AppDatabase::inMemory();
  EXPECT_TRUE(db.reconcileOnLaunch(sessions).empty());
  // Neither the target nor the link may be renamed: sealing must not act through a link or on one.
  EXPECT_TRUE(fs::exists(real / "track-sys-0000.caf.partial"));
  EXPECT_TRUE(fs::is_symlink(segments / "track-sys-0000.caf.partial"));
}

}  // namespace
}  // namespace vorn
