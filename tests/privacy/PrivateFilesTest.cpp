// Every kind of file and folder the core creates for the user, made through the code that
// makes it in the application, under the two umasks users run with (022, and 002 where
// each user has a group of their own): what the program keeps for the user is private
// (folders 0700, files 0600) either way, and only an export into a folder the user chose
// takes their umask. Each umask is its own test, and so its own process: the umask is
// the whole process's.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Audio/AudioTrackExtractor.hpp"
#include "Audio/ExportEngine.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Audio/SpeechSampleRecorder.hpp"
#include "Audio/Waveform.hpp"
#include "Database/AppDatabase.hpp"
#include "Diagnostics/CrashReportScan.hpp"
#include "Diagnostics/DiagnosticsBundle.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Logging/RollingFileLogSink.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/HTTPSession.hpp"
#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "Platform/SHA256.hpp"
#include "Platform/SecretStore.hpp"
#include "Stores/VoiceprintStore.hpp"
#include "audio/CaptureEngineSupport.hpp"
#include "stores/ScriptedSpeakerEngine.hpp"
#include "stores/VoiceprintStoreFixture.hpp"
#include "support/FileOwners.hpp"
#include "support/LoopbackHTTPServer.hpp"
#include "support/MediaFiles.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHTTPServer;
using testing::ReplyBody;
using testing::ScriptedReply;

struct Row {
  std::string what;
  fs::path path;
  std::optional<mode_t> mode;  // as found when the row was taken
  mode_t expected;
};

// The capture engine over fakes (a scripted microphone, the clock) for a recording's
// session folder; the user's folders under a home of the test's own; the umask of the
// row in force from before anything is made.
class PrivateFiles : public testing::CaptureEngineTest, public ::testing::WithParamInterface<mode_t> {
 protected:
  PrivateFiles() : mask_(GetParam()), savedLog_(VornLog::configuration()) {
    folders.data = home / "share";
    folders.config = home / "config";
    folders.state = home / "state";
    folders.cache = home / "cache";
  }
  ~PrivateFiles() override { VornLog::configure(savedLog_); }

  // Takes the mode of `path` now, to be held to the private mode of its kind.
  void expectPrivate(std::string what, const fs::path& path) {
    const bool folder = fs::is_directory(fs::symlink_status(path));
    rows_.push_back({std::move(what), path, testing::modeOf(path), folder ? kPrivateFolderMode : kPrivateFileMode});
  }
  // Takes the mode of `path` now, to be held to what the umask makes of the shared mode.
  void expectShared(std::string what, const fs::path& path) {
    const mode_t shared = fs::is_directory(fs::symlink_status(path)) ? kSharedFolderMode : kSharedFileMode;
    rows_.push_back({std::move(what), path, testing::modeOf(path), static_cast<mode_t>(shared & ~GetParam())});
  }

  // Runs the main executor until `task` has ended.
  void finish(const Task<void>& task) {
    for (int round = 0; !task.isFinished(); ++round) {
      ASSERT_LT(round, 10000) << "the task never ended";
      SerialExecutor::main().drain();
      ASSERT_TRUE(Parking::waitUntilIdle());
    }
  }

  testing::ScopedUmask mask_;
  const fs::path home = temp / "home";
  LogConfiguration savedLog_;
  std::vector<Row> rows_;
};

TEST_P(PrivateFiles, WhatTheCoreKeepsForTheUserIsTheirsAloneWhateverTheUmask) {
  // The library: its folder, the database and the two files SQLite keeps beside it.
  const fs::path library = AppFolders::data();
  const AppDatabase database = AppDatabase::onDisk(library);
  expectPrivate("library folder", library);
  expectPrivate("vorn.sqlite", library / "vorn.sqlite");
  expectPrivate("vorn.sqlite-wal", library / "vorn.sqlite-wal");
  expectPrivate("vorn.sqlite-shm", library / "vorn.sqlite-shm");

  // A recording's session folder and its files: segments, journal, listening file and
  // its waveform, and the audio an import extracts.
  engine->start(CaptureSourceKind::microphoneOnly{});
  const fs::path audio = engine->sessionInfo()->directory;
  feedMic(testing::samplesFrom(0, 48000));
  engine->drainOnce();
  engine->stop();
  SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  const fs::path listening = PlaybackMixdown::ensurePlaybackFile(audio);
  WaveformSidecar::write(Waveform::computePeaks(listening), listening);
  AudioTrackExtractor::exportFrom(listening, audio / "original.m4a");
  expectPrivate("sessions folder", audio.parent_path().parent_path());
  expectPrivate("session folder", audio.parent_path());
  expectPrivate("session audio folder", audio);
  expectPrivate("track-mic-0000.caf", audio / "track-mic-0000.caf");
  expectPrivate("manifest.jsonl", audio / "manifest.jsonl");
  expectPrivate("playback.m4a", listening);
  expectPrivate("waveform.peaks", WaveformSidecar::location(listening));
  expectPrivate("imported original.m4a", audio / "original.m4a");

  // The voiceprint library, with a sample's clip.
  const auto speaker = std::make_shared<testing::ScriptedSpeakerEngine>();
  const auto voiceprints = VoiceprintStore::make(speaker, library / "voiceprints");
  const Voiceprint person = testing::makeVoiceprint("Ana", testing::basis(0), /*withSample=*/false);
  voiceprints->loadDemo({person});
  voiceprints->rename(person.id, "Anna");
  testing::writeWav16(temp / "sample.wav", 16000, 1, std::vector<std::int16_t>(16000 * 9, 1000));
  finish(voiceprints->appendSample(person.id, temp / "sample.wav"));
  expectPrivate("voiceprints folder", library / "voiceprints");
  expectPrivate("voiceprints/store.json", library / "voiceprints" / "store.json");
  expectPrivate("voiceprints/samples folder", library / "voiceprints" / "samples");
  for (const auto& clip : fs::directory_iterator(library / "voiceprints" / "samples")) {
    expectPrivate("voiceprint sample clip", clip.path());
  }

  // The consent switch of the server.
  MCPConsent::enable(library);
  expectPrivate("mcp folder", library / "mcp");
  expectPrivate("mcp/state.json", library / "mcp" / "state.json");

  // Settings and keys.
  FileUserDefaults defaults(AppFolders::config() / "defaults.json");
  defaults.set("vorn.notifications", false);
  FileSecretStore keys(AppFolders::config() / "keychain" / "items.json");
  ASSERT_EQ(keys.add("vorn", "profile", "sk-secret"), SecretStatus::success);
  expectPrivate("config folder", AppFolders::config());
  expectPrivate("defaults.json", AppFolders::config() / "defaults.json");
  expectPrivate("keychain folder", AppFolders::config() / "keychain");
  expectPrivate("keychain/items.json", AppFolders::config() / "keychain" / "items.json");

  // The rolling log, the current file and the previous one.
  const fs::path logs = AppFolders::logs().now;
  VornLog::configure(LogConfiguration{LogHost::tests, true, false, logs, 1024});
  for (std::int64_t i = 0; i < 20; ++i) VornLog::persistence.warning("privacy.line", {{"index", LogValue::count(i)}});
  expectPrivate("state folder", AppFolders::state());
  expectPrivate("logs folder", logs);
  expectPrivate("vorn.jsonl", logs / "vorn.jsonl");
  expectPrivate("vorn.1.jsonl", logs / "vorn.1.jsonl");

  // A diagnostics archive, written into a folder the user chose.
  const fs::path downloads = home / "Downloads";
  const fs::path archive = downloads / "Vorn-diagnostics.zip";
  DiagnosticsBundle::exportTo(archive,
                              DiagnosticsBundle::Options(DiagnosticsBundle::defaultLogURLs(logs),
                                                         CrashReportScan::searchRoots(), library / "models", {},
                                                         false, 24, 1),
                              Date::now());
  expectPrivate("diagnostics archive", archive);
  expectShared("folder made for the archive (the user's choice)", downloads);

  // The voice-enrolment recording.
  SpeechSampleRecorder recorder(SpeechSampleRecorder::defaultTargetSeconds,
                                [] { return std::make_unique<MicSpeechSampleSource>(); }, [] { return Date::now(); });
  recorder.start();
  ASSERT_TRUE(recorder.pendingURL());
  expectPrivate("cache folder", AppFolders::cache());
  expectPrivate("enrolment recording", *recorder.pendingURL());

  // A model pack's file, first cut short (its partial file), then whole.
  LoopbackHTTPServer server;
  const ReplyBody body = ReplyBody::pattern(20000, 5);
  server.respond([&](const auto&) { return ScriptedReply::file(body); });
  ScriptedReply cut = ScriptedReply::file(body);
  cut.cutAfter = 5000;
  server.enqueue(cut);
  const ModelDownloader downloader{HTTPSessionConfiguration{}};
  const PathBelow below(library / "models", "zh-qwen3/model.bin");
  const fs::path model = below.full();
  const auto download = [&] {
    downloader.download(server.url("/model.bin"), below, SHA256::hexDigest(body.slice(0)), 20000, {});
  };
  EXPECT_ANY_THROW(download());
  expectPrivate("model pack file, partial", ModelDownloader::partialFile(model));
  download();
  expectPrivate("models folder", library / "models");
  expectPrivate("model pack folder", model.parent_path());
  expectPrivate("model pack file", model);

  // Exports into the user's own folder take their umask.
  const fs::path exports = home / "Documents";
  fs::create_directories(exports);
  Meeting meeting;
  meeting.id = UUID::random();
  meeting.title = "Weekly";
  meeting.sessionPath = audio.string();
  const ExportOptions text{ExportFormat::markdown, true, true, true, true};
  ExportEngine::write(meeting, nullptr, nullptr, {}, text, exports / "Weekly.md");
  ExportEngine::write(meeting, nullptr, nullptr, {}, ExportOptions{ExportFormat::audio, true, true, true, true},
                      exports / "Weekly.m4a");
  expectShared("exported Markdown", exports / "Weekly.md");
  expectShared("exported audio", exports / "Weekly.m4a");
  recorder.cancel();

  std::printf("umask %03o\n", GetParam());
  for (const Row& row : rows_) {
    std::printf("  %-50s %04o\n", row.what.c_str(), row.mode.value_or(0));
    EXPECT_EQ(row.mode, row.expected) << row.what << ": " << row.path;
  }
}

// What an earlier build made under the user's umask, the library and the logs, as it
// was left: open to others.
class EarlierFiles : public ::testing::Test {
 protected:
  // Every folder under `root` 0755 and every file 0644, root included.
  static void widen(const fs::path& root) {
    fs::permissions(root, static_cast<fs::perms>(0755));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      fs::permissions(entry.path(), static_cast<fs::perms>(entry.is_directory() ? 0755 : 0644));
    }
  }

  testing::ScopedUmask mask_{022};
  testing::TempFolder temp_;
  testing::LogCapture log_;
};

TEST_F(EarlierFiles, ALibraryOpenToOthersIsMadePrivateOnceByTheApplicationAndNeverByTheServer) {
  const fs::path library = temp_ / "library";
  AppDatabase::onDisk(library);
  temp_.write("library/sessions/A/audio/track-mic-0000.caf", "caf");
  widen(library);

  // The server reads it as it is and changes nothing.
  AppDatabase::readOnly(library).verifySchemaCompatibility();
  EXPECT_EQ(testing::modeOf(library), 0755u);
  EXPECT_EQ(testing::modeOf(library / "vorn.sqlite"), 0644u);

  // The application closes it, whole, and says so once.
  AppDatabase::onDisk(library);
  for (const fs::path& folder : {library, library / "sessions", library / "sessions/A/audio"}) {
    EXPECT_EQ(testing::modeOf(folder), 0700u) << folder;
  }
  for (const fs::path& file : {library / "vorn.sqlite", library / "sessions/A/audio/track-mic-0000.caf"}) {
    EXPECT_EQ(testing::modeOf(file), 0600u) << file;
  }
  AppDatabase::onDisk(library);
  const std::vector<std::string> logged = log_.messages("persistence");
  // The count: the library, sessions, A, audio, the track and the database, with the
  // files SQLite keeps beside it when a connection left them.
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& line) { return line.starts_with("library.madePrivate entries="); }),
            1)
      << ::testing::PrintToString(logged);
}

TEST_F(EarlierFiles, ALogFolderOpenToOthersIsMadePrivateWhenTheLogOpens) {
  const fs::path logs = temp_ / "state/Logs/Vorn";
  temp_.write("state/Logs/Vorn/vorn.jsonl", "{}\n");
  widen(logs);
  RollingFileLogSink sink(logs, RollingFileLogSink::defaultMaxBytes);
  sink.writeLine("{}");
  EXPECT_EQ(testing::modeOf(logs), 0700u);
  EXPECT_EQ(testing::modeOf(logs / "vorn.jsonl"), 0600u);
  EXPECT_EQ(testing::readFile(logs / "vorn.jsonl"), "{}\n{}\n");
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFiles, ::testing::Values(mode_t{022}, mode_t{002}),
                         [](const auto& info) { return info.param == 022 ? "Umask022" : "Umask002"; });

}  // namespace
}  // namespace vorn
