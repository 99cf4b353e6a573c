/*
 * Tests the life of a model pack on disk: working out its state from a folder, installing,
 * updating, verifying and deleting it, and measuring download speed. Most tests script a fake
 * downloader with files or handlers for each base, start blocking calls as background tasks, and
 * let the test thread play the main thread through settle(). Handlers stop at named gates, so a
 * test can look at the state, move the fake clock or cancel at an exact point. The outcome is then
 * read from four places: the pack's state, the published states, the log and the folder. The last
 * two tests use the real downloader against a loopback server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "ModelPacks/ModelPackManager.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/HTTPSession.hpp"
#include "Platform/Locale.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/LoopbackHTTPServer.hpp"
#include "support/ScriptedDownloader.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = ModelPackManager::State;
using testing::manifestOf;
using testing::readFile;
using testing::ScriptedDownloader;
using testing::TempFolder;
using testing::writeFile;

// These are keys that addBase() links to scripted answers. What a base serves is set by each test,
// so kGood may lack a file and kBad may deliver one.
constexpr const char* kGood = "https://good.example/zh-qwen3/2";
constexpr const char* kBad = "https://bad.example/zh-qwen3/2";

// Runs the main thread until nothing is left to do.
void settle() {
  // Work drained on the main executor may start background work, and background work may queue
  // more for the main one, so a single pass is not enough. The loop ends when the background is
  // idle and a drain has run nothing. ASSERT_TRUE needs a void function, since it returns on
  // failure.
  do {
    ASSERT_TRUE(Parking::waitUntilIdle());
  } while (SerialExecutor::main().drain() > 0);
}

// Holds what the tests share: a clock that stands still, a fixed locale, a log capture, a
// temporary root and the scripted downloader. Member order matters, because later members refer to
// earlier ones and are destroyed before them.
class PackManager : public ::testing::Test {
 protected:
  ~PackManager() override {
    // Every background install ends before the clock and folders go.
    for (auto& task : tasks_) task.cancel();
    // All tasks are cancelled before the first wait, so one parked at a gate that never opens can
    // still end. The wait goes through settle() because the main executor has to keep running
    // meanwhile.
    for (auto& task : tasks_) {
      while (!task.isFinished()) settle();
    }
    // Callbacks may still be queued once the last task is done, and the observers made by
    // manager() write to published_ through `this`. They have to run while the members still
    // exist.
    settle();
  }

  // The state is ready as soon as make() returns. Observing does not deliver that first state, so
  // published_ begins with the first change. Managers made in the same test all append to the same
  // list.
  std::shared_ptr<ModelPackManager> manager(const ModelPackageManifest& manifest) {
    auto made = ModelPackManager::make(manifest, root_.path(), downloader_);
    subscriptions_.push_back(made->observeState([this](const State& state) { published_.push_back(state); }));
    return made;
  }

  // Starts `work` as background work and runs the main thread until it ends or waits on
  // something else (a gate of the downloader).
  DetachedTask<>& start(std::function<void()> work) {
    // The returned reference stays valid while later tasks are added, because tasks_ is a deque
    // and emplace_back does not move its elements. Tests rely on this when they start a second
    // task and then cancel the first.
    tasks_.emplace_back(std::move(work));
    settle();
    return tasks_.back();
  }
  // For installations that run to their end without help. One that stops at a gate would fail the
  // expectation, so those tests call start() and keep the task.
  void install(const std::shared_ptr<ModelPackManager>& pack, std::vector<std::string> bases) {
    const auto& task = start([pack, bases] { pack->install(bases); });
    EXPECT_TRUE(task.isFinished());
  }

  // Lays out an installed release: its files and its "manifest.json".
  void installByHand(const ModelPackageManifest& manifest,
                     const std::vector<std::pair<std::string, std::string>>& files) const {
    // The files and the manifest are given separately, so a test can lay out a folder that
    // contradicts its own manifest, such as a file one byte short.
    for (const auto& [file, bytes] : files) writeFile(root_ / manifest.name / file, bytes);
    writeFile(root_ / manifest.name / "manifest.json", encodeJSON(manifest));
  }

  std::vector<std::string> events() const { return log_.messages("models"); }

  FakeClock clock_;
  // Time moves only through clock_.advance(), which is why an installation that never advances it
  // logs "seconds=0.0".
  ScopedClock scopedClock_{clock_};
  // Failure reasons are compared as English text, so the locale must not come from the machine
  // that runs the tests.
  FakeLocale english_{"en_US"};
  ScopedLocale locale_{english_};
  testing::LogCapture log_;
  TempFolder root_;
  std::shared_ptr<ScriptedDownloader> downloader_ = std::make_shared<ScriptedDownloader>();
  // Collects the states in the order of publication, including those that a later one replaces
  // before the test can look at state().
  std::vector<State> published_;
  std::vector<Subscription> subscriptions_;
  std::deque<DetachedTask<>> tasks_;

  // The sizes are 10 and 3 bytes, 13 in all, which gives the fractions expected below: 10/13 after
  // the first file, 4/13 after four bytes. The second file sits in a subfolder so that nested
  // paths are covered too.
  const std::vector<std::pair<std::string, std::string>> files_{{"model.bin", "0123456789"}, {"sub/vocab.txt", "abc"}};
  // Built from files_, so it has to be declared after it.
  const ModelPackageManifest release_ = manifestOf("zh-qwen3", "2", files_);
};

// MARK: Speed meter

TEST(SpeedMeter, RatesOverTheLastThreeSecondsAndNeverBackwards) {
  // Each row feeds a new meter and checks both the rate and how many samples it has kept, since
  // the trimming of old samples cannot be seen from a steady rate.
  struct Row {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> reports;  // (time, bytes so far)
    double rate;
    std::size_t samples;
  };
  // The rate is the bytes between the oldest and newest kept samples over their time apart, and 0
  // if that is 50 ms or less: 51 bytes in 51 ms give 1000. After ten reports a second apart the
  // samples at 6, 7, 8 and 9 s remain, so (90 - 60) / 3 = 10. Two samples stay however old the
  // first is: (600 - 300) / 10 = 30.
  const std::vector<Row> rows = {
      {"no report", {}, 0, 0},
      {"one report", {{0ms, 500}}, 0, 1},
      {"two reports 50 ms apart", {{0ms, 0}, {50ms, 1000}}, 0, 2},
      {"two reports 51 ms apart", {{0ms, 0}, {51ms, 51}}, 1000, 2},
      {"a second apart", {{0ms, 1000}, {1000ms, 3000}}, 2000, 2},
      {"every second for ten seconds keeps about three seconds",
       {{0ms, 0}, {1s, 10}, {2s, 20}, {3s, 30}, {4s, 40}, {5s, 50}, {6s, 60}, {7s, 70}, {8s, 80}, {9s, 90}},
       10,
       4},
      {"every ten seconds keeps the last two", {{0ms, 0}, {10s, 100}, {20s, 300}, {30s, 600}}, 30, 2},
      {"a count that falls starts over", {{0ms, 0}, {1s, 4000}, {2s, 1000}}, 0, 1},
      {"and measures from the fall on", {{0ms, 0}, {1s, 4000}, {2s, 1000}, {3s, 3000}}, 2000, 2},
      {"an equal count is no fall", {{0ms, 100}, {1s, 100}}, 0, 2},
  };
  for (const auto& row : rows) {
    ModelPackManager::SpeedMeter meter;
    // Only the distance between instants counts, so the row times are shifted by an hour and none
    // of them sits at time zero.
    for (const auto& [at, bytes] : row.reports) meter.record(bytes, ClockInstant{1h + at});
    EXPECT_DOUBLE_EQ(meter.rate(), row.rate) << row.name;
    EXPECT_EQ(meter.samples.size(), row.samples) << row.name;
  }
}

// MARK: State from the folder

TEST_F(PackManager, StateFromTheFolderComparesSizesOnly) {
  // Both share the pack name of release_ and differ in version, and each lists files of its own,
  // so an installed release must be checked against its own manifest.json and not against the
  // built-in list.
  const auto older = manifestOf("zh-qwen3", "1", {{"model.bin", "0123456789"}, {"old.bin", "xyz"}});
  const auto newer = manifestOf("zh-qwen3", "3", {{"model.bin", "0123456789"}});
  struct Row {
    const char* name;
    std::function<void()> layOut;
    State expected;
    bool warns;
  };
  // With a readable manifest.json, its files are checked by size and its version is compared with
  // the built-in one. Without one, the built-in files decide. Versions are compared for equality
  // only: an installed "3" against a built-in "2" is also an available update. The warning is for
  // a manifest whose files do not match, not for a folder that merely lacks files.
  const std::vector<Row> rows = {
      {"empty folder", [] {}, State::notInstalled{}, false},
      {"every built-in file at its size, no manifest.json",
       [&] {
         for (const auto& [file, bytes] : files_) writeFile(root_ / "zh-qwen3" / file, bytes);
       },
       State::installed{"2"}, false},
      {"a built-in file missing, no manifest.json", [&] { writeFile(root_ / "zh-qwen3/model.bin", "0123456789"); },
       State::notInstalled{}, false},
      {"right sizes, other content",
       [&] {
         installByHand(release_, {{"model.bin", "9876543210"}, {"sub/vocab.txt", "xyz"}});
       },
       State::installed{"2"}, false},
      {"an installed file one byte short",
       [&] {
         // Nine bytes where the manifest says ten.
         installByHand(release_, {{"model.bin", "012345678"}, {"sub/vocab.txt", "abc"}});
       },
       State::notInstalled{}, true},
      {"an older release",
       [&] {
         installByHand(older, {{"model.bin", "0123456789"}, {"old.bin", "xyz"}});
       },
       State::updateAvailable{"1", "2"}, false},
      {"a newer release",
       [&] {
         installByHand(newer, {{"model.bin", "0123456789"}});
       },
       State::updateAvailable{"3", "2"}, false},
      {"an undecodable manifest.json counts as absent",
       [&] {
         for (const auto& [file, bytes] : files_) writeFile(root_ / "zh-qwen3" / file, bytes);
         // Cut off in the middle of the object, so decoding fails and the sizes of the built-in
         // files decide, as in the row without a manifest.
         writeFile(root_ / "zh-qwen3/manifest.json", "{\"name\":");
       },
       State::installed{"2"}, false},
      {"a folder where a file should be",
       [&] {
         installByHand(release_, {{"sub/vocab.txt", "abc"}});
         // The path exists, but a directory must not pass for the file.
         fs::create_directories(root_ / "zh-qwen3/model.bin");
       },
       State::notInstalled{}, true},
  };
  for (const auto& row : rows) {
    // The rows share one pack folder, so leftovers of the row before would change the result.
    fs::remove_all(root_ / "zh-qwen3");
    row.layOut();
    const auto before = events().size();
    EXPECT_EQ(manager(release_)->state(), row.expected) << row.name;
    // The log grows over all rows, hence the difference of counts. The new manager reads the
    // folder while it is made, so its warning is already there.
    EXPECT_EQ(events().size() - before, row.warns ? 1u : 0u) << row.name;
    if (row.warns) {
      EXPECT_EQ(events().back(), "pack.missingFiles") << row.name;
    }
  }
  // A release without files is complete in any folder.
  EXPECT_EQ(manager(manifestOf("speaker", "1", {}))->state(), State::installed{"1"});
}

// MARK: Installation

TEST_F(PackManager, NoBasesFailsWithoutTouchingTheDisk) {
  auto pack = manager(release_);
  // An empty list of bases ends the installation before "install.start" is logged, the folder is
  // created or the downloader is asked.
  install(pack, {});
  EXPECT_EQ(pack->state(), State::failed{"No download source available"});
  EXPECT_EQ(events(), std::vector<std::string>{"install.noSource"});
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3"));
  EXPECT_TRUE(downloader_->calls().empty());
}

// Bases are tried in the given order for each file anew: a base that failed for the first file is
// asked again for the second. A failed attempt leaves no trace in the log or the state as long as
// a later base delivers.
TEST_F(PackManager, FallsBackPerFileSilentlyAndWritesTheManifestLast) {
  std::map<std::string, std::string> served(files_.begin(), files_.end());
  downloader_->addBase(kBad, {});
  // The handler runs during the transfer of each file, the one moment when a manifest written too
  // early could be noticed. A manifest in place before its files would describe a release that is
  // not complete.
  downloader_->addBase(kGood, served, [this, served](const ScriptedDownloader::Call& call, const auto& progress) {
    EXPECT_FALSE(fs::exists(root_ / "zh-qwen3/manifest.json")) << "manifest.json comes after every file";
    // Two files at 750 ms each give the 1.5 seconds logged by "install.done".
    clock_.advance(750ms);
    ScriptedDownloader::deliver(call, served.at(call.file), progress);
  });
  auto pack = manager(release_);
  install(pack, {kBad, kGood});

  EXPECT_EQ(pack->state(), State::installed{"2"});
  EXPECT_EQ(downloader_->callLog(),
            (std::vector<std::string>{std::string(kBad) + "|model.bin", std::string(kGood) + "|model.bin",
                                      std::string(kBad) + "|sub/vocab.txt", std::string(kGood) + "|sub/vocab.txt"}));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"install.start files=2 bytes=13", "install.done seconds=1.5 bytes=13"}));
  // In the log file the values are JSON numbers and the fields keep the order in which they were
  // logged.
  EXPECT_NE(log_.file().find(R"("event":"install.done","seconds":1.5,"bytes":13)"), std::string::npos) << log_.file();
  // Fixes the exact bytes: sorted keys, two spaces of indentation, a space on both sides of the
  // colon and no newline at the end.
  EXPECT_EQ(readFile(root_ / "zh-qwen3/manifest.json"),
            "{\n"
            "  \"files\" : [\n"
            "    {\n"
            "      \"bytes\" : 10,\n"
            "      \"file\" : \"model.bin\",\n"
            "      \"sha256\" : \"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882\"\n"
            "    },\n"
            "    {\n"
            "      \"bytes\" : 3,\n"
            "      \"file\" : \"sub/vocab.txt\",\n"
            "      \"sha256\" : \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n"
            "    }\n"
            "  ],\n"
            "  \"name\" : \"zh-qwen3\",\n"
            "  \"version\" : \"2\"\n"
            "}");
  // Every published state in order: the start, one per report, the end.
  EXPECT_EQ(published_, (std::vector<State>{State::downloading{0, 0}, State::downloading{10.0 / 13, 0},
                                            State::downloading{1, 0}, State::installed{"2"}}));
}

// kBad comes last here, so its error gives the reason shown, whatever kGood failed with before it.
TEST_F(PackManager, EveryBaseFailingEndsWithTheLastBasesText) {
  downloader_->addBase(kGood, {{"model.bin", "0123456789"}});  // has the first file only
  // The two numbers are the expected and the received bytes, shown as "1/3" in the reason.
  downloader_->addBase(kBad, {}, [](const auto&, const auto&) {
    throw ModelDownloader::DownloadError(ModelDownloader::DownloadError::truncated{3, 1});
  });
  auto pack = manager(release_);
  install(pack, {kGood, kBad});
  // The log names the type of the error while the state carries its text. doneBytes counts
  // finished files, here the 10 bytes of model.bin.
  EXPECT_EQ(pack->state(), State::failed{"Incomplete download (1/3 bytes) — retry to resume"});
  EXPECT_EQ(events(), (std::vector<std::string>{"install.start files=2 bytes=13",
                                                "install.failed error=DownloadError doneBytes=10"}));
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3/manifest.json"));
  EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/model.bin")) << "a finished file stays";
  // A failure stays visible until the state is read from the folder again. With one file missing
  // and no manifest, that gives "not installed" and the reason is gone.
  pack->refresh();
  EXPECT_EQ(pack->state(), State::notInstalled{});
}

TEST_F(PackManager, AnUnwritableManifestFailsTheInstallationWithEveryFileInPlace) {
  downloader_->addBase(kGood, {files_.begin(), files_.end()});
  // A non-empty directory at the manifest's path cannot be replaced by a file, so the last step of
  // the installation fails after both files have arrived.
  fs::create_directories(root_ / "zh-qwen3/manifest.json/blocked");
  auto pack = manager(release_);
  install(pack, {kGood});
  ASSERT_TRUE(pack->state().is<State::failed>());
  // rfind() with position 0 is a test for the prefix. The error number after "#" is left open.
  EXPECT_EQ(events().back().rfind("install.failed error=NSPOSIXErrorDomain#", 0), 0u) << events().back();
  EXPECT_NE(events().back().find("doneBytes=13"), std::string::npos);
  EXPECT_EQ(readFile(root_ / "zh-qwen3/model.bin"), "0123456789");
}

// Such a release counts as installed from the start, yet install() still runs and writes the
// manifest. The base is listed only to get past the check for a download source: it has no script,
// and with no files nothing is asked of it.
TEST_F(PackManager, AnEmptyReleaseInstallsAtOnce) {
  auto pack = manager(manifestOf("speaker", "1", {}));
  install(pack, {kGood});
  EXPECT_EQ(pack->state(), State::installed{"1"});
  EXPECT_EQ(events(), (std::vector<std::string>{"install.start files=0 bytes=0", "install.done seconds=0.0 bytes=0"}));
  EXPECT_TRUE(fs::exists(root_ / "speaker/manifest.json"));
}

TEST_F(PackManager, CancellingEndsWithTheDoneCountAndTheFoldersState) {
  downloader_->addBase(kGood, {}, [this](const ScriptedDownloader::Call& call, const auto& progress) {
    // Nobody opens this gate, so the wait can end only by cancellation. By then model.bin has been
    // delivered in full.
    if (call.file == "sub/vocab.txt") downloader_->waitAtGate("never");
    ScriptedDownloader::deliver(call, "0123456789", progress);
  });
  auto pack = manager(release_);
  auto& task = start([pack] { pack->install({kGood}); });
  // Makes sure the installation is held in its second file. Cancelling at another point would give
  // other byte counts.
  ASSERT_EQ(downloader_->waiting(), 1);
  EXPECT_EQ(pack->state(), (State::downloading{10.0 / 13, 0}));
  task.cancel();
  while (!task.isFinished()) settle();
  // The 10 bytes are those of the finished file. Cancelling is no failure: the state comes from
  // the folder, which holds one file of two and no manifest.
  EXPECT_EQ(events(), (std::vector<std::string>{"install.start files=2 bytes=13", "install.cancelled bytes=10"}));
  EXPECT_EQ(log_.file().find("install.cancelled"), std::string::npos) << "not persisted";
  EXPECT_EQ(pack->state(), State::notInstalled{});
  EXPECT_EQ(downloader_->calls().size(), 2u) << "no other base is tried once cancelled";
}

// While an update runs, the old manifest stays and goes on describing the folder. After a
// cancellation the files on disk are therefore measured against the old release, and its stale
// files go only after the new one is complete.
TEST_F(PackManager, AnUpdateRemovesWhatTheOldReleaseAloneListedAndACancelledOneLeavesWhatIsOnDisk) {
  const std::vector<std::pair<std::string, std::string>> oldFiles = {
      {"model.bin", "old"}, {"shared.txt", "same"}, {"gone.bin", "bye"}};
  const auto a = manifestOf("zh-qwen3", "1", oldFiles);
  // shared.txt comes first, so an installation from kGood has passed the file both releases share
  // when it stops at model.bin.
  const std::vector<std::pair<std::string, std::string>> newFiles = {{"shared.txt", "same"}, {"model.bin", "newer!"}};
  const auto b = manifestOf("zh-qwen3", "2", newFiles);
  downloader_->addBase(kGood, {newFiles.begin(), newFiles.end()},
                       [&](const ScriptedDownloader::Call& call, const auto& progress) {
                         if (call.file == "model.bin") downloader_->waitAtGate("model");
                         ScriptedDownloader::deliver(call, call.file == "model.bin" ? "newer!" : "same", progress);
                       });
  // Here model.bin grows from 3 bytes to 6 before the wait. The old manifest no longer fits it, so
  // the cancelled update ends as "not installed" and not as "update available".
  downloader_->addBase(kBad, {}, [&](const ScriptedDownloader::Call& call, const auto& progress) {
    if (call.file == "model.bin") {
      ScriptedDownloader::deliver(call, "newer!", progress);  // replaces A's model.bin with another size...
      downloader_->waitAtGate("never");                       // ...and is cancelled on the next file
    }
    ScriptedDownloader::deliver(call, "same", progress);
  });

  struct Row {
    const char* name;
    const char* base;
    State afterCancel;
  };
  for (const Row& row : {Row{"cancelled before anything of A changed", kGood, State::updateAvailable{"1", "2"}},
                         Row{"cancelled after a file of A changed size", kBad, State::notInstalled{}}}) {
    fs::remove_all(root_ / "zh-qwen3");
    installByHand(a, oldFiles);
    // A partial download of a file that only the old release lists has to go together with that
    // file.
    writeFile(root_ / "zh-qwen3/gone.bin.partial", "b");
    auto pack = manager(b);
    ASSERT_EQ(pack->state(), (State::updateAvailable{"1", "2"})) << row.name;
    auto& task = start([pack, base = row.base] { pack->install({base}); });
    // Shows that the task is waiting at its gate, so the cancellation really interrupts an update.
    ASSERT_FALSE(task.isFinished()) << row.name;
    task.cancel();
    while (!task.isFinished()) settle();
    EXPECT_EQ(pack->state(), row.afterCancel) << row.name;
    EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/gone.bin")) << row.name << ": nothing stale goes before success";
    // The old manifest is needed later as well: it is the list from which the next successful
    // update knows what to remove.
    EXPECT_EQ(decodeJSON<ModelPackageManifest>(readFile(root_ / "zh-qwen3/manifest.json")), a) << row.name;
  }

  // Opened in advance, so the handler passes without waiting. The folder is the one left by the
  // second row, with the new model.bin next to the old manifest, and the update still completes
  // and cleans up.
  downloader_->open("model");
  auto pack = manager(b);
  install(pack, {kGood});
  EXPECT_EQ(pack->state(), State::installed{"2"});
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3/gone.bin"));
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3/gone.bin.partial"));
  EXPECT_EQ(readFile(root_ / "zh-qwen3/shared.txt"), "same");
  EXPECT_EQ(readFile(root_ / "zh-qwen3/model.bin"), "newer!");
}

// The gates split the transfer into steps, with one second of fake time before each of the first
// three. The fraction is of all 13 bytes, not of the current file.
TEST_F(PackManager, ProgressCountsTheWholeReleaseAndARestartedFileNeverGivesANegativeRate) {
  downloader_->addBase(kGood, {}, [this](const ScriptedDownloader::Call& call, const auto& progress) {
    if (call.file == "model.bin") {
      // Reports count within one file. 4 of 10 bytes are published as 4/13.
      progress(4, 10);
      downloader_->waitAtGate("1");
      progress(8, 10);
      downloader_->waitAtGate("2");
      progress(2, 10);  // the host answered the resumed request from the start
      downloader_->waitAtGate("3");
      ScriptedDownloader::deliver(call, "0123456789", progress);
    } else {
      // This adds to the 10 bytes of the finished model.bin, giving 11/13. The meter runs on
      // across files: from 2 to 11 bytes in one second is a rate of 9.
      progress(1, 3);
      downloader_->waitAtGate("4");
      ScriptedDownloader::deliver(call, "abc", progress);
    }
  });
  auto pack = manager(release_);
  auto& task = start([pack] { pack->install({kGood}); });
  EXPECT_EQ(pack->state(), (State::downloading{4.0 / 13, 0})) << "the first report has no rate";

  const std::vector<State> expected = {
      State::downloading{8.0 / 13, 4},   // 4 bytes in one second
      State::downloading{2.0 / 13, 0},   // fell: measured afresh
      State::downloading{11.0 / 13, 9},  // 2 → 11 in the second after the fall
  };
  for (std::size_t step = 0; step < expected.size(); ++step) {
    // The time has to move before the gate opens, or the next report would fall on the same
    // instant as the last and have no rate.
    clock_.advance(1s);
    downloader_->open(std::to_string(step + 1));
    settle();
    EXPECT_EQ(pack->state(), expected[step]) << "step " << step + 1;
  }
  // The third step publishes more than one state within a single settle(), so checking state()
  // after each step would miss some of them.
  for (const auto& state : published_) {
    if (const auto* downloading = state.as<State::downloading>()) {
      EXPECT_GE(downloading->bytesPerSecond, 0);
    }
  }
  downloader_->open("4");
  while (!task.isFinished()) settle();
  EXPECT_EQ(pack->state(), State::installed{"2"});
}

// A progress callback can outlive its installation. It must stay bound to that one, or a late call
// would turn an installed pack back into a downloading one or disturb the next download.
TEST_F(PackManager, AReportAfterItsInstallationChangesNothing) {
  std::mutex mutex;
  ModelDownloader::Progress kept;
  downloader_->addBase(kGood, {files_.begin(), files_.end()},
                       [&](const ScriptedDownloader::Call& call, const auto& progress) {
                         {
                           // The handler runs on the background task while `kept` belongs to the
                           // test thread. Only the first callback is kept.
                           std::lock_guard lock(mutex);
                           if (!kept) kept = progress;
                         }
                         ScriptedDownloader::deliver(call, call.file == "model.bin" ? "0123456789" : "abc", progress);
                       });
  auto pack = manager(release_);
  install(pack, {kGood});
  ASSERT_EQ(pack->state(), State::installed{"2"});
  const auto publications = published_.size();
  kept(5, 10);
  // Lets anything the late report may have queued run before the count is compared.
  settle();
  EXPECT_EQ(published_.size(), publications);

  // Nor during a later installation of the same pack.
  fs::remove(root_ / "zh-qwen3/sub/vocab.txt");
  // This handler reports nothing itself, so a change of the state could only come from the old
  // callback.
  downloader_->addBase(kBad, {}, [this](const auto&, const auto&) { downloader_->waitAtGate("later"); });
  auto& later = start([pack] { pack->install({kBad}); });
  ASSERT_EQ(pack->state(), (State::downloading{0, 0}));
  kept(5, 10);
  settle();
  EXPECT_EQ(pack->state(), (State::downloading{0, 0}));
  later.cancel();
  while (!later.isFinished()) settle();
}

// The fraction would be 0 / 0 here and is given as 0. The two equal states are the start and the
// report of the empty file.
TEST_F(PackManager, AReleaseOfNoBytesReportsProgressZero) {
  auto pack = manager(manifestOf("speaker", "1", {{"empty.bin", ""}}));
  downloader_->addBase(kGood, {{"empty.bin", ""}});
  install(pack, {kGood});
  EXPECT_EQ(published_,
            (std::vector<State>{State::downloading{0, 0}, State::downloading{0, 0}, State::installed{"1"}}));
}

// One operation at a time: refresh, delete, install and verify all return without effect during an
// installation. Otherwise deletePack() could take the folder away under the running download.
TEST_F(PackManager, WhileDownloadingEveryOtherCallDoesNothing) {
  downloader_->addBase(kGood, {}, [this](const auto&, const auto&) { downloader_->waitAtGate("never"); });
  // The pack is complete already, and the manager still asks the downloader for its files, so the
  // installation does stop at the gate. It also gives deletePack() something to remove if it were
  // not ignored.
  installByHand(release_, files_);
  auto pack = manager(release_);
  auto& task = start([pack] { pack->install({kGood}); });
  // Taken after the start, so it includes the "install.start" of the running task.
  const auto before = events();
  const auto publications = published_.size();

  pack->refresh();
  pack->deletePack();
  start([pack] {
    pack->install({kGood});
    pack->verifyAndRepair({kGood});
  });
  EXPECT_EQ(events(), before);
  EXPECT_EQ(published_.size(), publications);
  EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/manifest.json"));
  // The single call is that of the first installation. A second one would have reached the gate as
  // well.
  EXPECT_EQ(downloader_->calls().size(), 1u);
  task.cancel();
  while (!task.isFinished()) settle();
  EXPECT_EQ(pack->state(), State::installed{"2"});
}

// MARK: Verification and removal

TEST_F(PackManager, VerifyingConfirmsAnIntactReleaseAndReinstallsWhatIsMissing) {
  // Laid out without a manifest.json, so the check has to rely on the built-in release. It then
  // writes the missing manifest and neither logs nor downloads.
  for (const auto& [file, bytes] : files_) writeFile(root_ / "zh-qwen3" / file, bytes);
  auto pack = manager(release_);
  start([pack] { pack->verifyAndRepair({kGood}); });
  EXPECT_EQ(pack->state(), State::installed{"2"});
  EXPECT_EQ(decodeJSON<ModelPackageManifest>(readFile(root_ / "zh-qwen3/manifest.json")), release_);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(downloader_->calls().empty());

  pack->deletePack();
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3"));
  downloader_->addBase(kGood, {files_.begin(), files_.end()});
  // Missing files count as corrupted, so verifying a deleted pack becomes a full installation.
  start([pack] { pack->verifyAndRepair({kGood}); });
  EXPECT_EQ(pack->state(), State::installed{"2"});
  EXPECT_EQ(events(), (std::vector<std::string>{"delete", "verify.corrupted files=2", "install.start files=2 bytes=13",
                                                "install.done seconds=0.0 bytes=13"}));
  EXPECT_EQ(downloader_->calls().size(), 2u);
}

// A missing folder is no error. The deletion is logged even if there was nothing to remove.
TEST_F(PackManager, DeletingAPackNeverInstalledLogsAndSaysNotInstalled) {
  auto pack = manager(release_);
  pack->deletePack();
  EXPECT_EQ(pack->state(), State::notInstalled{});
  EXPECT_EQ(events(), std::vector<std::string>{"delete"});
  EXPECT_NE(log_.file().find(R"("event":"delete")"), std::string::npos) << "persisted";
}

// MARK: With the real downloader

TEST_F(PackManager, InstallsOverLoopbackAndRepairsOnlyTheFileThatChanged) {
  testing::LoopbackHTTPServer server;
  const std::string big = testing::ReplyBody::pattern(300000, 5).slice(0);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"model.bin", big}, {"conf/a.json", "{}"}, {"b.txt", "bee"}};
  // Only paths below "/good/" have content. The other base answers 404, so each fetched file costs
  // two requests.
  server.respond([&](const testing::ReceivedRequest& request) {
    for (const auto& [file, bytes] : files) {
      if (request.path == "/good/" + file) return testing::ScriptedReply::file(bytes);
    }
    return testing::ScriptedReply::text(404, "no");
  });
  const auto manifest = manifestOf("en-parakeet", "1", files);
  // Built without the fixture's manager() in order to pass the real downloader, so nothing goes to
  // published_ here.
  auto pack =
      ModelPackManager::make(manifest, root_.path(), std::make_shared<ModelDownloader>(HTTPSessionConfiguration{}));
  const std::vector<std::string> bases = {server.url("/missing"), server.url("/good")};
  start([pack, bases] { pack->install(bases); });
  EXPECT_EQ(pack->state(), State::installed{"1"});
  // Three files, each tried at two bases.
  EXPECT_EQ(server.requestCount(), 6u);
  EXPECT_EQ(readFile(root_ / "en-parakeet/model.bin"), big);

  // Installing over the complete release fetches nothing and writes the manifest again.
  fs::remove(root_ / "en-parakeet/manifest.json");
  start([pack, bases] { pack->install(bases); });
  EXPECT_EQ(pack->state(), State::installed{"1"});
  // Whether a file in place can be kept is found out without a request, so the count stays at 6.
  EXPECT_EQ(server.requestCount(), 6u);
  EXPECT_TRUE(fs::exists(root_ / "en-parakeet/manifest.json"));

  std::string flipped = big;
  // One bit changes and the size does not, so only a check of the content can find it.
  flipped[150000] ^= 0x01;
  writeFile(root_ / "en-parakeet/model.bin", flipped);
  pack->refresh();
  EXPECT_EQ(pack->state(), State::installed{"1"}) << "sizes alone cannot see it";

  start([pack, bases] { pack->verifyAndRepair(bases); });
  EXPECT_EQ(pack->state(), State::installed{"1"});
  EXPECT_EQ(readFile(root_ / "en-parakeet/model.bin"), big);
  const auto requests = server.requests();
  // The six requests from before and two for model.bin, which is again tried at the missing base
  // first. The intact files cause none.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[6].path, "/missing/model.bin");
  EXPECT_EQ(requests[7].path, "/good/model.bin");
  const auto logged = events();
  // Searched for and not compared as a whole list, because the installations log events of their
  // own.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "verify.corrupted files=1"), logged.end());
}

// A pack folder may contain a link that leads out of it. Such a path must not be used to accept,
// write or delete a file, whichever operation is running.
TEST_F(PackManager, ALinkInsideThePackFolderIsNeitherWrittenNorRemovedThrough) {
  testing::LoopbackHTTPServer server;
  const std::map<std::string, std::string> served = {{"/good/sub/w.bin", "payload"}, {"/good/model.bin", "new model"}};
  server.respond([&](const testing::ReceivedRequest& request) {
    const auto file = served.find(request.path);
    return file != served.end() ? testing::ScriptedReply::file(file->second) : testing::ScriptedReply::text(404, "no");
  });
  const auto downloader = std::make_shared<ModelDownloader>(HTTPSessionConfiguration{});
  const std::vector<std::string> bases = {server.url("/good")};
  TempFolder elsewhere;
  // Name and bytes match the release exactly. If the link were followed, the pack would count as
  // installed.
  writeFile(elsewhere / "w.bin", "payload");  // what the release wants, but outside the pack
  writeFile(elsewhere / "old.bin", "not the pack's");

  // A release with a file in "sub", which is a link out of the pack folder.
  fs::create_directories(root_ / "zh-qwen3");
  fs::create_symlink(elsewhere.path(), root_ / "zh-qwen3/sub");
  auto linked = ModelPackManager::make(manifestOf("zh-qwen3", "2", {{"sub/w.bin", "payload"}}), root_.path(), downloader);
  EXPECT_EQ(linked->state(), State::notInstalled{}) << "a file reached through a link counts as missing";
  start([linked, bases] { linked->verifyAndRepair(bases); });
  ASSERT_TRUE(linked->state().is<State::failed>());
  // This is the system's text for ELOOP, the error for a link met where none may be followed.
  EXPECT_NE(linked->state().as<State::failed>()->reason.find("Too many levels of symbolic links"), std::string::npos)
      << linked->state().as<State::failed>()->reason;
  start([linked, bases] { linked->install(bases); });
  EXPECT_TRUE(linked->state().is<State::failed>());
  EXPECT_EQ(server.requestCount(), 0u) << "refused before any transfer";

  // An update whose earlier release listed a file behind the link: the update succeeds,
  // and the earlier file is not removed through the link.
  const auto earlier = manifestOf("eu-parakeet", "1", {{"model.bin", "old model"}, {"sub/old.bin", "not the pack's"}});
  writeFile(root_ / "eu-parakeet/model.bin", "old model");
  writeFile(root_ / "eu-parakeet/manifest.json", encodeJSON(earlier));
  fs::create_symlink(elsewhere.path(), root_ / "eu-parakeet/sub");
  auto update = ModelPackManager::make(manifestOf("eu-parakeet", "2", {{"model.bin", "new model"}}), root_.path(),
                                       downloader);
  start([update, bases] { update->install(bases); });
  EXPECT_EQ(update->state(), State::installed{"2"});
  EXPECT_EQ(readFile(root_ / "eu-parakeet/model.bin"), "new model");

  // Deleting the packs takes the links, not what they point to.
  linked->deletePack();
  // Removing the folder must unlink "sub" itself and not empty the directory behind it.
  update->deletePack();
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3"));
  EXPECT_FALSE(fs::exists(root_ / "eu-parakeet"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(elsewhere.path())) left.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"old.bin", "w.bin"})) << "nothing written or removed outside";
  EXPECT_EQ(readFile(elsewhere / "w.bin"), "payload");
  EXPECT_EQ(readFile(elsewhere / "old.bin"), "not the pack's");
}

}  // namespace
}  // namespace vorn
