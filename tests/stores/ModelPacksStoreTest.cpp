/*
 * Runs the model packs store against a scripted downloader, a fake clock and a temporary folder,
 * and checks what it shows, fetches, deletes and reports. The fixture gives each pack a small file
 * of known size, so progress can be worked out by hand. A test prepares folders and gates, builds
 * the store with make(), starts an operation, and then alternates settle() with steps of the clock
 * until the background tasks end. Two counters separate state changes from finished pack changes.
 * The last test checks on its own how download bases are ranked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/Storage/StorageStats.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeHTTPSession.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Platform/FolderListing.hpp"
#include "Platform/Locale.hpp"
#include "Services/Prefs.hpp"
#include "Stores/ModelPacksStore.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/ScriptedDownloader.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pack = ModelPacksStore::LanguagePack;
using State = ModelPacksStore::State;
using testing::manifestOf;
using testing::ScriptedDownloader;
using testing::TempFolder;
using testing::writeFile;

// Background work can queue callbacks on the main executor, and those callbacks can start more
// background work. One pass is therefore not enough: the loop repeats until a drain has run
// nothing. A failed wait returns from the function at once.
void settle() {
  do {
    ASSERT_TRUE(Parking::waitUntilIdle());
  } while (SerialExecutor::main().drain() > 0);
}

std::string baseOf(const ModelPackageManifest& manifest) { return "https://packs.example/" + manifest.name; }

// Sizes: speaker 40, zh 10, en 20, eu 30 bytes.
class PacksStore : public ::testing::Test {
 protected:
  // Each pack starts out being delivered without delay. A test that wants a gate or an error sets
  // another behaviour for the same base.
  PacksStore() {
    for (const auto* manifest : {&zh_, &en_, &eu_, &speaker_}) {
      serve(*manifest, {});
    }
  }

  ~PacksStore() override {
    // Every task of the store ends before the clock and the folders go.
    if (store_) {
      // Cancelling asks every flow and the speaker install to stop; the loop below then gives them
      // the time to do so.
      for (const Pack pack : allCases<Pack>()) store_->cancel(pack);
      store_->cancelSpeaker();
    }
    // Time moves only when the fake clock is advanced, so sleeping tasks would wait forever
    // without it. The limit of 100 rounds turns a task that never ends into a failed check instead
    // of a hang.
    for (int round = 0; round < 100 && Parking::taskCount() > 0; ++round) {
      settle();
      clock_.advance(200ms);
    }
    EXPECT_EQ(Parking::taskCount(), 0u) << "a task of the store never ended";
    settle();
  }

  // The pack's base serves its file, or runs `behaviour`. Before make().
  void serve(const ModelPackageManifest& manifest, ScriptedDownloader::Behaviour behaviour) {
    // The manifests in this fixture list one file each, so the first entry is the whole pack.
    const auto& entry = manifest.files.at(0);
    downloader_->addBase(baseOf(manifest), {{entry.file, contents_.at(entry.file)}}, std::move(behaviour));
  }
  // The pack's file waits at a gate named after the pack, then arrives (after a report of
  // half of it when `half`).
  void gate(const ModelPackageManifest& manifest, bool half = false) {
    // The name is copied into the closure, which runs later on a download task. The manifest
    // itself is only a reference parameter of gate().
    serve(manifest, [this, name = manifest.name, half](const ScriptedDownloader::Call& call, const auto& progress) {
      // For the speaker pack this reports 20 of 40 bytes before the wait, which gives the tests a
      // steady halfway state to look at.
      if (half) progress(call.expectedBytes / 2, call.expectedBytes);
      downloader_->waitAtGate(name);
      ScriptedDownloader::deliver(call, contents_.at(call.file), progress);
    });
  }
  // The error is thrown on the first call, before any byte arrives. The store shows it as the text
  // with 503 that the failure test expects.
  void failing(const ModelPackageManifest& manifest) {
    serve(manifest, [](const auto&, const auto&) {
      throw ModelDownloader::DownloadError(ModelDownloader::DownloadError::httpStatus{503});
    });
  }
  // Writes the pack as a finished install would leave it: its file and a manifest.json beside it.
  // A store that already exists notices this only after refresh().
  void installByHand(const ModelPackageManifest& manifest) const {
    const auto& entry = manifest.files.at(0);
    writeFile(root_ / manifest.name / entry.file, contents_.at(entry.file));
    writeFile(root_ / manifest.name / "manifest.json", encodeJSON(manifest));
  }

  // The European manifest is passed apart from the other three. Calling make() again replaces the
  // store and its subscription, while the counters and the folder carry on.
  ModelPacksStore& make(bool demo = false) {
    store_ = ModelPacksStore::make(
        root_, demo, ModelPacksStore::Manifests{zh_, en_, speaker_}, eu_, downloader_,
        [](const ModelPackageManifest& manifest) { return std::vector<std::string>{baseOf(manifest)}; });
    // Both callbacks are attached after the store is built, so changes during its construction are
    // not counted.
    store_->onPacksChanged = [this] { ++packsChanged_; };
    observation_ = store_->observe([this] { ++changes_; });
    return *store_;
  }

  // Advances the clock by poll intervals until no task of the store is left.
  void runToTheEnd() {
    settle();
    // At most 50 steps of 200 ms, or 10 seconds of fake time. If tasks remain after that, the
    // check below fails.
    for (int round = 0; round < 50 && Parking::taskCount() > 0; ++round) {
      clock_.advance(200ms);
      settle();
    }
    EXPECT_EQ(Parking::taskCount(), 0u);
  }

  // Files are listed in the order the downloader was called, so tests can also see which pack was
  // fetched first.
  std::vector<std::string> fetched() const {
    std::vector<std::string> files;
    for (const auto& call : downloader_->calls()) files.push_back(call.file);
    return files;
  }

  // The order of these members matters. The clock, the locale and the temporary folder come before
  // whatever uses them, and since members are destroyed in reverse, the store goes before all of
  // them.
  FakeClock clock_;
  ScopedClock scopedClock_{clock_};
  FakeLocale english_{"en_US"};
  ScopedLocale locale_{english_};
  testing::LogCapture log_;
  TempFolder temp_;
  const fs::path root_ = temp_.folder("models");
  std::shared_ptr<ScriptedDownloader> downloader_ = std::make_shared<ScriptedDownloader>();
  // These are the same bytes the manifests below are made from. Change a text in one place and it
  // has to change in the other, or the delivered file no longer matches its manifest.
  const std::map<std::string, std::string> contents_ = {{"spk.bin", std::string(40, 's')},
                                                        {"zh.bin", std::string(10, 'z')},
                                                        {"en.bin", std::string(20, 'e')},
                                                        {"eu.bin", std::string(30, 'u')}};
  const ModelPackageManifest speaker_ = manifestOf("speaker", "1", {{"spk.bin", std::string(40, 's')}});
  const ModelPackageManifest zh_ = manifestOf("zh-qwen3", "1", {{"zh.bin", std::string(10, 'z')}});
  const ModelPackageManifest en_ = manifestOf("en-parakeet", "1", {{"en.bin", std::string(20, 'e')}});
  const ModelPackageManifest eu_ = manifestOf("eu-parakeet", "1", {{"eu.bin", std::string(30, 'u')}});
  std::shared_ptr<ModelPacksStore> store_;
  Subscription observation_;
  int packsChanged_ = 0;
  int changes_ = 0;
};

// MARK: Install flows

TEST_F(PacksStore, AFlowHoldsWhatNeedsInstallingAndNothingStartsWhenNothingDoes) {
  installByHand(speaker_);
  installByHand(zh_);
  auto& store = make();
  // Both the language pack and the speaker pack are on disk, so there is nothing to fetch. No flow
  // begins, no task starts and neither counter moves.
  store.install(Pack::chinese);
  EXPECT_EQ(store.chinesePack(), State::installed{"1"});
  EXPECT_EQ(Parking::taskCount(), 0u);
  settle();
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(packsChanged_, 0);

  // The speaker pack installed: the flow holds the language pack alone.
  gate(en_);
  store.install(Pack::english);
  // Checked before settle(), so the announcement comes from install() itself and not from a task
  // that runs later.
  EXPECT_EQ(changes_, 1) << "the flow is announced";
  EXPECT_EQ(store.englishPack(), (State::downloading{0, 0})) << "shown from the moment the flow exists";
  EXPECT_FALSE(store.speakerRidingAlong());
  settle();
  downloader_->open("en-parakeet");
  runToTheEnd();
  EXPECT_EQ(fetched(), std::vector<std::string>{"en.bin"});
  EXPECT_EQ(store.englishPack(), State::installed{"1"});
  EXPECT_EQ(packsChanged_, 1);
}

TEST_F(PacksStore, AFlowShowsOneCombinedStateWithTheSpeakerPackRidingAlong) {
  gate(speaker_, true);
  gate(zh_, true);
  auto& store = make();
  store.install(Pack::chinese);
  settle();
  // Half of the speaker pack's 40 bytes of 50.
  EXPECT_EQ(store.chinesePack(), (State::downloading{20.0 / 50, 0}));
  EXPECT_TRUE(store.speakerRidingAlong());
  // The flow owns these files while it runs. Both requests are ignored, not queued, which is why
  // no second call and no change report follow.
  store.deletePack(Pack::chinese);
  store.verifyAndRepair(Pack::chinese);
  settle();
  EXPECT_EQ(downloader_->calls().size(), 1u) << "neither a delete nor a repair during the flow";
  EXPECT_EQ(packsChanged_, 0);

  // Speaker installed, language half done: (S + L/2) / (S + L).
  downloader_->open("speaker");
  settle();
  EXPECT_EQ(store.speaker()->state(), State::installed{"1"});
  // The speaker pack's 40 bytes and half of the language pack's 10 make 45 of 50. Progress is
  // weighted by size, so the small pack moves it only from 0.8 to 1.
  EXPECT_EQ(store.chinesePack(), (State::downloading{45.0 / 50, 0}));
  EXPECT_TRUE(store.speakerRidingAlong()) << "also after the speaker step";

  downloader_->open("zh-qwen3");
  runToTheEnd();
  EXPECT_EQ(store.chinesePack(), State::installed{"1"});
  EXPECT_FALSE(store.speakerRidingAlong());
  EXPECT_EQ(fetched(), (std::vector<std::string>{"spk.bin", "zh.bin"}));
  // Two packs were installed but one flow ended, so there is one report.
  EXPECT_EQ(packsChanged_, 1);
}

TEST_F(PacksStore, AFailedSpeakerPackEndsTheFlowAndShowsOnEveryPackNotInstalled) {
  failing(speaker_);
  installByHand(en_);
  auto& store = make();
  store.install(Pack::chinese);
  runToTheEnd();
  EXPECT_EQ(fetched(), std::vector<std::string>{"spk.bin"}) << "the language pack is not attempted";
  // The pack's own manager was never started and has no error. The failure that the next line sees
  // is taken over from the speaker pack.
  EXPECT_EQ(store.zh()->state(), State::notInstalled{});
  EXPECT_EQ(store.chinesePack(), State::failed{"Server returned 503"});
  // Nobody asked for this pack, yet it shows the failure too, because it cannot be used without
  // the speaker pack. The installed English pack is not affected.
  EXPECT_EQ(store.europeanPack(), State::failed{"Server returned 503"});
  EXPECT_EQ(store.englishPack(), State::installed{"1"});
  EXPECT_EQ(packsChanged_, 1);
}

TEST_F(PacksStore, CancellingTheSpeakerStepEndsTheFlowOnce) {
  gate(speaker_, true);
  auto& store = make();
  store.install(Pack::chinese);
  settle();
  ASSERT_EQ(downloader_->waiting(), 1);
  store.cancelSpeaker();  // not this install: it belongs to the flow
  settle();
  EXPECT_EQ(downloader_->waiting(), 1);
  EXPECT_EQ(packsChanged_, 0);

  store.cancel(Pack::chinese);
  // The flow is still unwinding at this point. The report comes when it has really ended, and only
  // once although two steps were planned.
  EXPECT_EQ(packsChanged_, 0) << "cancelling only asks";
  runToTheEnd();
  EXPECT_EQ(packsChanged_, 1);
  EXPECT_EQ(fetched(), std::vector<std::string>{"spk.bin"});
  EXPECT_EQ(store.chinesePack(), State::notInstalled{});
  EXPECT_FALSE(store.speakerRidingAlong());
}

TEST_F(PacksStore, ASpeakerPackDownloadingForAnotherIsWaitedForNotFetchedTwice) {
  gate(speaker_);
  auto& store = make();
  // Both flows need the speaker pack. The first one downloads it and the second waits for that
  // download, so a single call stands at the gate.
  store.install(Pack::chinese);
  store.install(Pack::english);
  settle();
  EXPECT_EQ(downloader_->waiting(), 1);
  store.install(Pack::chinese);  // its flow runs: ignored
  store.installSpeaker();        // downloading: not needed
  settle();
  downloader_->open("speaker");
  runToTheEnd();
  std::vector<std::string> files = fetched();
  // Once the speaker pack is in, the two language packs download independently and may arrive in
  // either order. Sorting keeps the check from depending on that.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"en.bin", "spk.bin", "zh.bin"}));
  EXPECT_EQ(store.chinesePack(), State::installed{"1"});
  EXPECT_EQ(store.englishPack(), State::installed{"1"});
  // Each of the two flows reports its own end. The ignored calls add nothing.
  EXPECT_EQ(packsChanged_, 2);
}

TEST_F(PacksStore, ASpeakerInstallOfItsOwnIsNotWaitedForByAFlow) {
  gate(speaker_);
  auto& store = make();
  // Started on its own and not as part of a flow, which decides both how the next install treats
  // it and whether cancelSpeaker() may stop it.
  store.installSpeaker();
  settle();
  ASSERT_TRUE(store.speaker()->state().is<State::downloading>());
  // The speaker pack is already downloading, so the flow leaves it out and holds the language pack
  // alone. It does not wait, and ends while the speaker file is still at its gate.
  store.install(Pack::chinese);
  EXPECT_FALSE(store.speakerRidingAlong());
  settle();
  EXPECT_EQ(store.zh()->state(), State::installed{"1"});
  EXPECT_EQ(packsChanged_, 1) << "the flow ended while the speaker pack downloads";

  // Here the call takes effect, unlike during a flow, because this download belongs to no flow.
  // Its end is the second report.
  store.cancelSpeaker();
  runToTheEnd();
  EXPECT_EQ(packsChanged_, 2);
  EXPECT_EQ(store.speaker()->state(), State::notInstalled{});
  EXPECT_EQ(store.chinesePack(), State::installed{"1"});
}

// MARK: Repairs and deletion

TEST_F(PacksStore, WhileAFlowOrRepairRunsThePacksOperationsDoNothing) {
  installByHand(speaker_);
  installByHand(zh_);
  // The manifest stays while the file goes, so the pack still looks installed on disk. Only a
  // check of the files reveals the damage.
  fs::remove(root_ / "zh-qwen3/zh.bin");
  gate(zh_);
  auto& store = make();
  store.verifyAndRepair(Pack::chinese);
  settle();
  ASSERT_EQ(downloader_->waiting(), 1) << "the missing file is being fetched again";
  EXPECT_EQ(changes_, 2) << "a repair publishes no flow, only the managers' states";
  EXPECT_FALSE(store.speakerRidingAlong());
  EXPECT_EQ(store.chinesePack(), (State::downloading{0, 0}));

  // The running repair blocks all three calls for the same pack. The manifest still being there
  // afterwards shows that the delete did not wait and run later.
  store.install(Pack::chinese);
  store.verifyAndRepair(Pack::chinese);
  store.deletePack(Pack::chinese);
  EXPECT_FALSE(store.discardPartials(Pack::english)) << "any pack's repair blocks discarding";
  settle();
  EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/manifest.json"));
  EXPECT_EQ(packsChanged_, 0);

  downloader_->open("zh-qwen3");
  runToTheEnd();
  EXPECT_EQ(packsChanged_, 1);
  EXPECT_EQ(store.chinesePack(), State::installed{"1"});
  EXPECT_EQ(fetched(), std::vector<std::string>{"zh.bin"}) << "the intact speaker pack is kept";
  // The same call was refused during the repair and is accepted now, so the block ended with it.
  EXPECT_TRUE(store.discardPartials(Pack::english));
}

TEST_F(PacksStore, TheSpeakerPackGoesWithTheLastLanguagePackButNotFromUnderARunningFlow) {
  installByHand(speaker_);
  installByHand(zh_);
  installByHand(en_);
  auto& store = make();
  // The English pack is still installed and needs the speaker pack, so that one stays.
  store.deletePack(Pack::chinese);
  EXPECT_EQ(store.speaker()->state(), State::installed{"1"});
  EXPECT_EQ(packsChanged_, 1);
  // No language pack is left after this, and the speaker pack goes in the same operation. It adds
  // no report of its own.
  store.deletePack(Pack::english);
  EXPECT_EQ(store.speaker()->state(), State::notInstalled{});
  EXPECT_FALSE(fs::exists(root_ / "speaker"));
  EXPECT_EQ(packsChanged_, 2);
  store.deletePack(Pack::european);
  EXPECT_EQ(packsChanged_, 3) << "also when there was nothing to delete";

  // The European flow has installed the speaker pack and downloads its own: deleting the
  // last installed pack keeps the speaker pack the flow relies on.
  installByHand(zh_);
  // The files were written behind the store's back, and its managers have to look at the folder
  // again before they show the pack as installed.
  store.refresh();
  gate(eu_);
  store.install(Pack::european);
  settle();
  ASSERT_EQ(store.speaker()->state(), State::installed{"1"});
  // Going by installed packs alone, this would be the last one and would take the speaker pack
  // with it. The running European flow has to count as well, or it would end with a pack that
  // cannot work.
  store.deletePack(Pack::chinese);
  EXPECT_EQ(store.zh()->state(), State::notInstalled{});
  EXPECT_EQ(store.speaker()->state(), State::installed{"1"});
  downloader_->open("eu-parakeet");
  runToTheEnd();
  EXPECT_EQ(store.europeanPack(), State::installed{"1"});
  EXPECT_TRUE(fs::exists(root_ / "speaker/spk.bin"));
}

// MARK: Orphans and partial downloads

TEST_F(PacksStore, OrphansAreTheOtherVisibleFoldersLargestFirst) {
  auto& store = make();
  // This and the entries after it that must not be listed each test one exclusion: a plain file, a
  // hidden folder, folders of known packs and, further down, a link to a folder elsewhere.
  writeFile(root_ / "notes.txt", "a file");
  writeFile(root_ / ".cache/x", std::string(500, 'x'));
  writeFile(root_ / "zh-qwen3/zh.bin", "known");
  writeFile(root_ / "speaker/spk.bin", "known");
  writeFile(root_ / "old-pack/big.bin", std::string(64 * 1024, 'b'));
  writeFile(root_ / "twin-a/f", "1");
  writeFile(root_ / "twin-b/f", "2");
  // Twice the size of old-pack, so if the link were followed and listed it would come first and be
  // noticed at once.
  writeFile(temp_ / "elsewhere/f", std::string(128 * 1024, 'e'));
  fs::create_directory_symlink(temp_ / "elsewhere", root_ / "linked");

  std::vector<std::string> twins;
  // The order in which a folder lists its entries is up to the file system. The test reads that
  // order itself instead of assuming that twin-a comes before twin-b.
  const auto listing = listFolder(root_);
  for (const auto& entry : *listing) {
    if (entry.name.rfind("twin-", 0) == 0) twins.push_back(entry.name);
  }
  const auto orphans = store.orphanedPacks();
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0], (ModelPacksStore::OrphanPack{"old-pack", StorageStats::size(root_ / "old-pack")}));
  EXPECT_EQ(orphans[1].id, twins[0]) << "equal sizes keep the listing order";
  EXPECT_EQ(orphans[2].id, twins[1]);
  EXPECT_EQ(orphans[1].bytes, orphans[2].bytes);

  // A missing root gives an empty list and not an error.
  fs::remove_all(root_);
  EXPECT_TRUE(store.orphanedPacks().empty());
  EXPECT_EQ(packsChanged_, 0);
}

TEST_F(PacksStore, DeletingAnOrphanNeverReachesBeyondOneFolderOfTheRoot) {
  auto& store = make();
  writeFile(temp_ / "beside.txt", "sentinel");
  writeFile(root_ / "inside.txt", "sentinel");
  writeFile(root_ / "a/b/inside.txt", "sentinel");
  writeFile(root_ / "zh-qwen3/zh.bin", "z");
  // Each id would lead to the root itself, out of it, or deeper than one level if it were simply
  // appended. The one with a zero byte is built with its length of 3, since a plain literal would
  // end at the zero; cut off there, it would name the existing folder a.
  for (const std::string& id :
       std::vector<std::string>{"..", ".", "", "a/b", "../models", std::string("a\0b", 3), "/"}) {
    store.deleteOrphan({id, 1});
    EXPECT_TRUE(fs::exists(temp_ / "beside.txt")) << id;
    EXPECT_TRUE(fs::exists(root_ / "inside.txt")) << id;
    EXPECT_TRUE(fs::exists(root_ / "a/b/inside.txt")) << id;
    EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/zh.bin")) << id;
    // A refused id makes no report, whereas a well-formed id does so even if its folder is already
    // gone.
    EXPECT_EQ(packsChanged_, 0) << id;
  }
  store.deleteOrphan({"gone", 0});
  EXPECT_EQ(packsChanged_, 1) << "a folder that no longer exists still counts";
  // A plain name of one folder is accepted, and the folder goes with everything below it,
  // including the nested b.
  store.deleteOrphan({"a", 0});
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_TRUE(fs::exists(root_ / "inside.txt"));
  EXPECT_EQ(packsChanged_, 2);
}

TEST_F(PacksStore, PartialDownloadsCountAtAnyDepthWithTheirExactExtension) {
  auto& store = make();
  writeFile(root_ / "zh-qwen3/zh.bin.partial", std::string(5, 'p'));
  writeFile(root_ / "zh-qwen3/sub/.hidden.partial", std::string(3, 'p'));
  writeFile(root_ / "zh-qwen3/upper.PARTIAL", std::string(7, 'p'));
  writeFile(root_ / "zh-qwen3/partial", std::string(11, 'p'));
  writeFile(root_ / "speaker/spk.bin.partial", std::string(2, 'p'));
  writeFile(root_ / "en-parakeet/en.bin.partial", std::string(100, 'p'));
  // The 5 and 3 bytes in the pack's folder and the 2 of the speaker pack make 10. The upper-case
  // extension and the file merely named partial are left out, as are the 100 bytes of the English
  // pack.
  EXPECT_EQ(store.partialBytes(Pack::chinese), 10);
  EXPECT_EQ(store.partialBytes(Pack::european), 2) << "a missing folder adds nothing";

  gate(en_);
  store.install(Pack::english);
  settle();
  EXPECT_FALSE(store.discardPartials(Pack::chinese)) << "another pack's flow runs";
  downloader_->open("en-parakeet");
  runToTheEnd();
  EXPECT_TRUE(store.discardPartials(Pack::chinese));
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3/zh.bin.partial"));
  EXPECT_FALSE(fs::exists(root_ / "zh-qwen3/sub/.hidden.partial"));
  EXPECT_FALSE(fs::exists(root_ / "speaker/spk.bin.partial"));
  // Discarding uses the same rule as counting, so the two files that were not counted must still
  // be there.
  EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/upper.PARTIAL"));
  EXPECT_TRUE(fs::exists(root_ / "zh-qwen3/partial"));
  EXPECT_EQ(store.partialBytes(Pack::chinese), 0);
  EXPECT_EQ(packsChanged_, 1) << "only the flow's end";
}

TEST_F(PacksStore, DownloadBytesAlwaysCountTheSpeakerPack) {
  installByHand(speaker_);
  auto& store = make();
  // 40 for the speaker pack plus 10 for the language pack, although the speaker pack is already
  // installed. The figure is the full size and not what remains to be fetched.
  EXPECT_EQ(store.downloadBytes(Pack::chinese), 50);
  EXPECT_EQ(store.downloadBytes(Pack::european), 70);
  EXPECT_EQ(store.downloadSizeText(Pack::chinese), StorageStats::format(50));
}

// MARK: Lifetime and notifications

TEST_F(PacksStore, EveryManagerAssignmentIsAStoreChangeAndNothingElseCallsBack) {
  auto& store = make();
  store.refresh();
  // There is one manager for each of the three language packs and one for the speaker pack.
  // refresh() assigns all four, and an assignment is announced even if the state is the same.
  EXPECT_EQ(changes_, 4) << "one per manager, equal states too";
  store.overrideDemoState(Pack::english, State::installed{"x"});
  EXPECT_EQ(changes_, 5);
  EXPECT_EQ(store.demoStates().at(Pack::english), State::installed{"x"});
  EXPECT_EQ(store.englishPack(), State::notInstalled{}) << "outside demo mode the managers show";
  EXPECT_TRUE(store.discardPartials(Pack::english));
  // With no flow or install running, both cancel calls pass without any effect.
  store.cancel(Pack::english);
  store.cancelSpeaker();
  EXPECT_EQ(packsChanged_, 0);
}

TEST_F(PacksStore, DestroyingTheStoreCancelsNoneOfItsWork) {
  gate(speaker_);
  auto& store = make();
  store.install(Pack::chinese);
  settle();
  std::weak_ptr<ModelPacksStore> weak = store_;
  // The manager is held separately because the reference to the store is no longer valid after the
  // reset below.
  const auto zh = store.zh();
  store_.reset();
  EXPECT_TRUE(weak.expired()) << "a flow holds the store weakly";
  downloader_->open("speaker");
  runToTheEnd();
  EXPECT_EQ(zh->state(), State::installed{"1"}) << "the flow went on";
  // The language pack was installed all the same, but the report is made by the store, and that no
  // longer exists.
  EXPECT_EQ(packsChanged_, 0) << "and skipped its clean-up";

  // A repair that has started keeps the store to its end.
  fs::remove(root_ / "zh-qwen3/zh.bin");
  gate(zh_);
  make().verifyAndRepair(Pack::chinese);
  // The repair must have begun before the store is released. From then on it holds the store
  // itself, so the reset below removes only the fixture's share.
  settle();
  ASSERT_EQ(downloader_->waiting(), 1);
  weak = store_;
  store_.reset();
  EXPECT_FALSE(weak.expired());
  downloader_->open("zh-qwen3");
  runToTheEnd();
  EXPECT_EQ(packsChanged_, 1);
  // The repair gave up its hold when it finished, and the store went with it.
  EXPECT_TRUE(weak.expired());
}

// MARK: Demo mode

TEST_F(PacksStore, DemoModeSimulatesInstallsInTwentyFiveSteps) {
  installByHand(speaker_);
  installByHand(en_);
  auto& store = make(true);
  // The folder says the opposite, with English installed and Chinese absent. What a pack shows in
  // demo mode therefore comes from the demo states and not from the disk.
  EXPECT_EQ(store.chinesePack(), State::installed{"v1"});
  EXPECT_EQ(store.englishPack(), State::notInstalled{});
  EXPECT_EQ(store.europeanPack(), State::notInstalled{});
  EXPECT_TRUE(store.anyLanguageInstalled()) << "the managers are read";

  std::vector<State> shown;
  const auto watch = store.observe([&] { shown.push_back(store.englishPack()); });
  store.install(Pack::english);
  // Already installed in the demo states, so this starts nothing and the list of shown states
  // stays at one entry.
  store.install(Pack::chinese);
  ASSERT_EQ(shown, (std::vector<State>{State::downloading{0, 24000000}}));
  // 25 steps of 120 ms make 3 seconds. Before step n the list holds n entries: the starting state
  // and the n - 1 steps already taken.
  for (int step = 1; step <= 25; ++step) {
    settle();
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(step)) << "nothing before 120 ms, step " << step;
    clock_.advance(120ms);
    settle();
  }
  // The starting state, 24 steps of progress and the final installed state make 26.
  ASSERT_EQ(shown.size(), 26u);
  for (int step = 1; step <= 24; ++step) {
    const auto* downloading = shown[step].as<State::downloading>();
    ASSERT_NE(downloading, nullptr) << step;
    EXPECT_NEAR(downloading->progress, 0.04 * step, 1e-9) << step;
    // The rate swings around 20 million bytes per second by up to 8 million. At step 1 the sine of
    // 0.4 is about 0.389, which gives roughly 23.1 million.
    EXPECT_NEAR(downloading->bytesPerSecond, (std::sin(10 * 0.04 * step) * 8 + 20) * 1e6, 1e-3) << step;
  }
  EXPECT_EQ(shown.back(), State::installed{"v1"});
  EXPECT_EQ(store.chinesePack(), State::installed{"v1"});

  // Deleting during a simulation: its next step shows it downloading again.
  store.install(Pack::european);
  clock_.advance(120ms);
  settle();
  store.deletePack(Pack::european);
  EXPECT_EQ(store.europeanPack(), State::notInstalled{});
  // Cancelling does not stop a simulation. The next step arrives as usual and overwrites the state
  // that the deletion had set.
  store.cancel(Pack::european);
  clock_.advance(120ms);
  settle();
  EXPECT_TRUE(store.europeanPack().is<State::downloading>());

  EXPECT_EQ(store.partialBytes(Pack::english), 0);
  EXPECT_FALSE(store.discardPartials(Pack::english));
  // The next three calls have no effect in demo mode. The empty list of downloads, the zero
  // reports and the untouched file at the end check that.
  store.installSpeaker();
  store.verifyAndRepair(Pack::english);
  store.refresh();
  runToTheEnd();
  EXPECT_EQ(store.europeanPack(), State::installed{"v1"});
  EXPECT_TRUE(downloader_->calls().empty());
  EXPECT_EQ(packsChanged_, 0);
  EXPECT_TRUE(fs::exists(root_ / "en-parakeet/en.bin")) << "no file is touched";
}

// MARK: Default bases

TEST(DefaultBasesProvider, ReadsTheDownloadSourceAndRanksTheCandidates) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  auto defaults = std::make_shared<FakeUserDefaults>();
  defaults->set("vorn.downloadSource", "mirror");
  defaults->set("vorn.modelBaseURL", "https://mine.example/packs");
  ScopedPrefsDefaults prefs(defaults);
  // Stands in for the network: the custom base answers with 503, and any other address gives a
  // partial reply as to a successful probe.
  ScopedHTTPSessionMaker sessions([](const HTTPSessionConfiguration&) {
    return std::make_shared<FakeHTTPSession>([](const HTTPRequest& request) {
      return request.url.rfind("https://mine.example/", 0) == 0 ? FakeHTTPSession::reply(503)
                                                                : FakeHTTPSession::reply(206, "probe");
    });
  });
  const auto manifest = manifestOf("zh-qwen3", "7", {{"model.bin", "abc"}});
  // Ranking runs on a task of its own while this thread keeps settling the other work. The closure
  // refers to the local manifest, so the test waits for the task before leaving.
  DetachedTask<std::vector<std::string>> ranking([&] { return ModelPacksStore::defaultBasesProvider()(manifest); });
  while (!ranking.isFinished()) settle();
  // The mirror answered and comes first. The custom base failed its probe but stays in the list as
  // a last choice. Each base ends with the pack's name and version, here zh-qwen3 and 7.
  EXPECT_EQ(ranking.value(),
            (std::vector<std::string>{"https://mirror.models.vorn.invalid/vorn/model-packs/resolve/main/zh-qwen3/7",
                                      "https://mine.example/packs/zh-qwen3/7"}));
}

}  // namespace
}  // namespace vorn
