#include "Stores/ModelPacksStore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>
#include <utility>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Storage/StorageStats.hpp"
#include "ModelPacks/ModelPackCatalog.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSizes.hpp"
#include "Platform/FolderListing.hpp"
#include "Platform/HTTPSession.hpp"
#include "Services/Prefs.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = ModelPacksStore::State;
using LanguagePack = ModelPacksStore::LanguagePack;

constexpr std::chrono::milliseconds kPollInterval = 200ms;
constexpr std::chrono::milliseconds kDemoStep = 120ms;

SerialExecutor& mainThread() { return SerialExecutor::main(); }

bool needsInstalling(const State& state) {
  return state.is<State::updateAvailable>() || state.is<State::failed>() || state.is<State::notInstalled>();
}

bool isInstalledOrUpdatable(const State& state) {
  return state.is<State::installed>() || state.is<State::updateAvailable>();
}

// The provider's bases; a provider that fails otherwise than by cancellation gives none,
// which the install reports as "No download source available".
std::vector<std::string> basesFor(const ModelPacksStore::BasesProvider& provider,
                                  const ModelPackageManifest& manifest) {
  try {
    return provider(manifest);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    return {};
  }
}

// Whether the manager is downloading, read on the main thread. A cancelled caller stops
// waiting and the read runs later on its own, so it holds the manager itself.
bool isDownloading(const std::shared_ptr<ModelPackManager>& manager) {
  return callOn(mainThread(), [manager] { return manager->state().is<State::downloading>(); });
}

// Waits while the manager downloads (an install begun by this work or by another), reading
// its state every 200 ms. A cancellation of the calling work ends the wait at once.
void waitWhileDownloading(const std::shared_ptr<ModelPackManager>& manager) {
  while (!Cancellation::isCancelled() && isDownloading(manager)) {
    try {
      sleepFor(kPollInterval);
    } catch (const CancellationError&) {
      // Only the sleep ends; the loop looks again.
    }
  }
}

// Every regular file below `folder` named "*.partial" (that extension exactly), hidden
// ones included, links not followed. A folder that cannot be walked gives none.
std::vector<fs::path> partialFiles(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    std::error_code statusError;
    if (entry->path().extension() == ".partial" && fs::is_regular_file(entry->symlink_status(statusError))) {
      found.push_back(entry->path());
    }
  }
  return found;
}

// Whether `id` names exactly one entry of a folder: joined to the root, it can neither be
// the root itself nor reach above or below the root's direct children.
bool isSingleFolderName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

// MARK: Construction

std::shared_ptr<ModelPacksStore> ModelPacksStore::make(fs::path installRoot, bool demo,
                                                       std::optional<Manifests> manifests,
                                                       std::optional<ModelPackageManifest> euManifest,
                                                       std::shared_ptr<const ModelDownloader> downloader,
                                                       BasesProvider basesProvider) {
  if (!manifests) {
    manifests = Manifests{ModelCatalog::builtinManifest("zh-qwen3"), ModelCatalog::builtinManifest("en-parakeet"),
                          ModelCatalog::builtinManifest("speaker")};
  }
  if (!euManifest) euManifest = ModelCatalog::builtinManifest("eu-parakeet");
  if (!basesProvider) basesProvider = defaultBasesProvider();
  auto store =
      std::make_shared<ModelPacksStore>(Private{}, std::move(installRoot), demo, std::move(*manifests),
                                        std::move(*euManifest), std::move(downloader), std::move(basesProvider));
  std::weak_ptr<ModelPacksStore> weak = store;
  for (const auto* manager : {&store->zh_, &store->en_, &store->eu_, &store->speaker_}) {
    store->packBag_.push_back((*manager)->observeState([weak](const State&) {
      if (const auto alive = weak.lock()) alive->announce();
    }));
  }
  return store;
}

ModelPacksStore::ModelPacksStore(Private, fs::path installRoot, bool demo, Manifests manifests,
                                 ModelPackageManifest euManifest, std::shared_ptr<const ModelDownloader> downloader,
                                 BasesProvider basesProvider)
    : installRoot_(std::move(installRoot)),
      demo_(demo),
      basesProvider_(std::move(basesProvider)),
      zh_(ModelPackManager::make(std::move(manifests.zh), installRoot_, downloader)),
      en_(ModelPackManager::make(std::move(manifests.en), installRoot_, downloader)),
      eu_(ModelPackManager::make(std::move(euManifest), installRoot_, downloader)),
      speaker_(ModelPackManager::make(std::move(manifests.speaker), installRoot_, downloader)) {
  if (demo_) {
    demoStates_ = {{LanguagePack::chinese, State::installed{"v1"}},
                   {LanguagePack::english, State::notInstalled{}},
                   {LanguagePack::european, State::notInstalled{}}};
  }
}

ModelPacksStore::BasesProvider ModelPacksStore::defaultBasesProvider() {
  return [](const ModelPackageManifest& manifest) {
    const auto [source, defaults] =
        callOn(mainThread(), [] { return std::pair(Prefs::downloadSource(), Prefs::defaults()); });
    const auto session = HTTPSession::make(HTTPSessionConfiguration{});
    return ModelCatalog::rankedBases(source, manifest, *defaults, *session);
  };
}

const std::shared_ptr<ModelPackManager>& ModelPacksStore::managerOf(LanguagePack pack) const {
  switch (pack) {
    case LanguagePack::chinese:
      return zh_;
    case LanguagePack::english:
      return en_;
    case LanguagePack::european:
      break;
  }
  return eu_;
}

// MARK: Derived state

State ModelPacksStore::state(LanguagePack pack) const {
  if (demo_) {
    const auto simulated = demoStates_.find(pack);
    return simulated != demoStates_.end() ? simulated->second : State::notInstalled{};
  }
  if (const auto flow = flows_.find(pack); flow != flows_.end()) {
    std::int64_t total = 0;
    std::int64_t done = 0;
    double speed = 0;
    for (const auto& manager : flow->second) {
      const std::int64_t bytes = manager->totalBytes();
      total += bytes;
      if (manager->state().is<State::installed>()) {
        done += bytes;
      } else if (const auto* downloading = manager->state().as<State::downloading>()) {
        done += static_cast<std::int64_t>(downloading->progress * static_cast<double>(bytes));
        speed = downloading->bytesPerSecond;
      }
    }
    return State::downloading{total < 1 ? 0 : static_cast<double>(done) / static_cast<double>(total), speed};
  }
  const State& language = managerOf(pack)->state();
  if (const auto* speakerFailed = speaker_->state().as<State::failed>()) {
    if (language.is<State::downloading>() || language.is<State::failed>() || language.is<State::notInstalled>()) {
      return State::failed{speakerFailed->reason};
    }
  }
  return language;
}

bool ModelPacksStore::anyLanguageInstalled() const {
  return isInstalledOrUpdatable(zh_->state()) || isInstalledOrUpdatable(en_->state()) ||
         isInstalledOrUpdatable(eu_->state());
}

bool ModelPacksStore::speakerRidingAlong() const {
  return std::any_of(flows_.begin(), flows_.end(), [this](const auto& flow) {
    return std::find(flow.second.begin(), flow.second.end(), speaker_) != flow.second.end();
  });
}

std::int64_t ModelPacksStore::downloadBytes(LanguagePack pack) const {
  return managerOf(pack)->totalBytes() + speaker_->totalBytes();
}

std::string ModelPacksStore::downloadSizeText(LanguagePack pack) const {
  return StorageStats::format(downloadBytes(pack));
}

// MARK: Install flows

void ModelPacksStore::install(LanguagePack pack) {
  if (demo_) {
    simulateInstall(pack);
    return;
  }
  if (tasks_.contains(pack)) return;
  Flow flow;
  if (needsInstalling(speaker_->state())) flow.push_back(speaker_);
  if (needsInstalling(managerOf(pack)->state())) flow.push_back(managerOf(pack));
  if (flow.empty()) return;
  flows_[pack] = flow;
  announce();
  // The task's first look at the store is a main-thread job, which runs after this one
  // has recorded it.
  tasks_[pack] =
      DetachedTask<>([weak = weak_from_this(), pack, flow = std::move(flow), provider = basesProvider_]() mutable {
        runFlow(std::move(weak), pack, std::move(flow), provider);
      });
}

void ModelPacksStore::runFlow(std::weak_ptr<ModelPacksStore> weak, LanguagePack pack, Flow flow,
                              const BasesProvider& provider) {
  for (const auto& manager : flow) {
    try {
      // A pack another flow or the speaker install is downloading is waited for, not
      // installed twice.
      if (!isDownloading(manager)) manager->install(basesFor(provider, manager->manifest()));
      waitWhileDownloading(manager);
    } catch (const CancellationError&) {
    }
    // A pack that did not end installed (failed, cancelled) ends the flow.
    if (!callOnEvenIfCancelled(mainThread(), [&] { return manager->state().is<State::installed>(); })) break;
  }
  callOnEvenIfCancelled(mainThread(), [&] {
    flow.clear();  // the managers are let go here, on the main thread
    if (const auto store = weak.lock()) store->endFlow(pack);
  });
}

void ModelPacksStore::endFlow(LanguagePack pack) {
  flows_.erase(pack);
  announce();
  tasks_.erase(pack);
  if (onPacksChanged) onPacksChanged();
}

void ModelPacksStore::cancel(LanguagePack pack) {
  if (const auto task = tasks_.find(pack); task != tasks_.end()) task->second.cancel();
}

// MARK: Speaker install

void ModelPacksStore::installSpeaker() {
  if (demo_ || !speakerTask_.isEmpty() || !needsInstalling(speaker_->state())) return;
  speakerTask_ = DetachedTask<>([weak = weak_from_this(), speaker = speaker_, provider = basesProvider_]() mutable {
    runSpeakerInstall(weak, std::move(speaker), provider);
  });
}

void ModelPacksStore::runSpeakerInstall(std::weak_ptr<ModelPacksStore> weak, std::shared_ptr<ModelPackManager> speaker,
                                        const BasesProvider& provider) {
  try {
    speaker->install(basesFor(provider, speaker->manifest()));
    waitWhileDownloading(speaker);
  } catch (const CancellationError&) {
  }
  callOnEvenIfCancelled(mainThread(), [&] {
    speaker.reset();
    if (const auto store = weak.lock()) store->endSpeakerInstall();
  });
}

void ModelPacksStore::endSpeakerInstall() {
  speakerTask_.reset();
  if (onPacksChanged) onPacksChanged();
}

void ModelPacksStore::cancelSpeaker() { speakerTask_.cancel(); }

// MARK: Repair

void ModelPacksStore::verifyAndRepair(LanguagePack pack) {
  if (demo_ || tasks_.contains(pack)) return;
  tasks_[pack] =
      DetachedTask<>([weak = weak_from_this(), pack, provider = basesProvider_] { runRepair(weak, pack, provider); });
}

void ModelPacksStore::runRepair(std::weak_ptr<ModelPacksStore> weak, LanguagePack pack, const BasesProvider& provider) {
  // Once started, a repair keeps the store alive to its end; the hold is taken and let go
  // on the main thread, where the store may be destroyed.
  std::shared_ptr<ModelPacksStore> store = callOnEvenIfCancelled(mainThread(), [&] { return weak.lock(); });
  if (!store) return;
  for (const auto* manager : {&store->speaker_, &store->managerOf(pack)}) {
    try {
      (*manager)->verifyAndRepair(basesFor(provider, (*manager)->manifest()));
    } catch (const CancellationError&) {
    }
  }
  callOnEvenIfCancelled(mainThread(), [&] {
    store->endRepair(pack);
    store.reset();
  });
}

void ModelPacksStore::endRepair(LanguagePack pack) {
  tasks_.erase(pack);
  if (onPacksChanged) onPacksChanged();
}

// MARK: Removal and refresh

void ModelPacksStore::deletePack(LanguagePack pack) {
  if (demo_) {
    setDemoState(pack, State::notInstalled{});
    return;
  }
  if (tasks_.contains(pack)) return;
  managerOf(pack)->deletePack();
  // Another pack's flow may have installed the speaker pack already, or be about to use
  // it; a repair may be checking it. The speaker pack stays for them.
  if (!anyLanguageInstalled() && tasks_.empty()) speaker_->deletePack();
  if (onPacksChanged) onPacksChanged();
}

void ModelPacksStore::refresh() {
  if (demo_) return;
  for (const auto* manager : {&zh_, &en_, &eu_, &speaker_}) (*manager)->refresh();
}

// MARK: Orphaned folders and partial downloads

std::vector<ModelPacksStore::OrphanPack> ModelPacksStore::orphanedPacks() const {
  std::set<std::string> known;
  for (const auto* manager : {&zh_, &en_, &eu_, &speaker_}) known.insert((*manager)->directory().filename().string());
  const auto listing = listFolder(installRoot_);
  if (!listing) return {};
  std::vector<OrphanPack> orphans;
  for (const auto& entry : *listing) {
    std::error_code error;
    const auto status = fs::symlink_status(entry.path, error);
    if (error || !fs::is_directory(status) || known.contains(entry.name)) continue;
    orphans.push_back({entry.name, StorageStats::size(entry.path)});
  }
  std::stable_sort(orphans.begin(), orphans.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  return orphans;
}

void ModelPacksStore::deleteOrphan(const OrphanPack& orphan) {
  if (!isSingleFolderName(orphan.id)) return;
  try {
    FileIO::current().removeTree(installRoot_ / orphan.id);
  } catch (const std::exception&) {
  }
  if (onPacksChanged) onPacksChanged();
}

std::int64_t ModelPacksStore::partialBytes(LanguagePack pack) const {
  if (demo_) return 0;
  std::int64_t total = 0;
  for (const auto* manager : {&managerOf(pack), &speaker_}) {
    for (const auto& file : partialFiles((*manager)->directory())) {
      if (const auto sizes = FileSizes::current().sizes(file)) total += sizes->fileSize.value_or(0);
    }
  }
  return total;
}

bool ModelPacksStore::discardPartials(LanguagePack pack) {
  if (demo_ || !tasks_.empty() || managerOf(pack)->state().is<State::downloading>() ||
      speaker_->state().is<State::downloading>()) {
    return false;
  }
  for (const auto* manager : {&managerOf(pack), &speaker_}) {
    const fs::path& folder = (*manager)->directory();
    for (const auto& file : partialFiles(folder)) {
      try {
        // Removed as found, not through a link put in a folder's place since.
        FileIO::current().removeBelow(PathBelow(folder, file.lexically_relative(folder)));
      } catch (const std::exception&) {
      }
    }
  }
  return true;
}

// MARK: Demo mode

void ModelPacksStore::overrideDemoState(LanguagePack pack, State state) { setDemoState(pack, std::move(state)); }

void ModelPacksStore::setDemoState(LanguagePack pack, State state) {
  demoStates_[pack] = std::move(state);
  announce();
}

void ModelPacksStore::simulateInstall(LanguagePack pack) {
  if (const auto simulated = demoStates_.find(pack);
      simulated != demoStates_.end() && !simulated->second.is<State::notInstalled>()) {
    return;
  }
  setDemoState(pack, State::downloading{0, 24000000});
  // Held nowhere: nothing cancels a simulation.
  DetachedTask<>([weak = weak_from_this(), pack] { runSimulation(weak, pack); });
}

void ModelPacksStore::runSimulation(std::weak_ptr<ModelPacksStore> weak, LanguagePack pack) {
  double progress = 0;
  bool running = true;
  while (running) {
    try {
      sleepFor(kDemoStep);
    } catch (const CancellationError&) {
    }
    running = callOnEvenIfCancelled(mainThread(), [&] {
      const auto store = weak.lock();
      if (!store) return false;
      // Twenty-five steps of 0.04 reach 1 exactly in floating point.
      progress = std::min(progress + 0.04, 1.0);
      if (progress >= 1) {
        store->setDemoState(pack, State::installed{"v1"});
        return false;
      }
      store->setDemoState(pack, State::downloading{progress, (std::sin(10 * progress) * 8 + 20) * 1000000});
      return true;
    });
  }
}

}  // namespace vorn
