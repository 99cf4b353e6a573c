#pragma once
// The offline model packs as the settings screen manages them: the three language packs
// (one transcription model each) and the speaker pack that every language pack needs, one
// ModelPackManager each, plus what concerns more than one pack:
//   - installing a language pack together with the speaker pack when that is missing,
//     failed or outdated, as one install flow shown as one combined state;
//   - installing the speaker pack alone, repairing a language pack with the speaker pack,
//     deleting a language pack (and the speaker pack with the last one), refreshing;
//   - folders under the install root that belong to no pack, and partial downloads;
//   - a demo mode that simulates installs in memory and touches no file.
//
// Threads. The store lives on the main thread (SerialExecutor::main()): make it there
// with make(), call every operation there; observers and onPacksChanged run there. Install
// flows, speaker installs, repairs and the demo run as background work (DetachedTask)
// whose every read and change of the store happens in main-thread jobs. Destroying the
// store cancels none of them: flows, speaker installs and the demo hold the store weakly,
// a repair holds it strongly once started; work that finds the store gone at its end
// skips its clean-up. Running flows poll their pack's state every 200 ms and the demo
// steps every 120 ms, on the continuous clock.
//
// onPacksChanged (packs on disk may have changed) is called only at the end of an install
// flow, of a speaker-only install and of a repair (whatever the outcome), after
// deletePack() outside demo mode, and after deleteOrphan() of a direct child of the root.
//
// Nothing here throws but make().

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "ModelPacks/ModelPackManager.hpp"
#include "Models/ModelPackageManifest.hpp"

namespace vorn {

class ModelPacksStore : public std::enable_shared_from_this<ModelPacksStore> {
  struct Private {};

 public:
  using State = ModelPackManager::State;

  // Raw values "chinese", "english", "european". The caller converts from the
  // transcription language: chinese serves chineseMixed.
  enum class LanguagePack { chinese, english, european };

  // A folder directly under the install root that belongs to no pack.
  struct OrphanPack {
    // The folder's name.
    std::string id;
    // Its size on disk.
    std::int64_t bytes = 0;
    friend bool operator==(const OrphanPack&, const OrphanPack&) = default;
  };

  struct Manifests {
    ModelPackageManifest zh;
    ModelPackageManifest en;
    ModelPackageManifest speaker;
  };

  // How every install and repair gets its download bases for a pack, best first. Called
  // from the store's background work, off the main thread; it may block (the default
  // ranks the hosts by speed) and should end with CancellationError, or return early, when
  // the calling work is cancelled.
  using BasesProvider = std::function<std::vector<std::string>(const ModelPackageManifest&)>;

  // The managers' folders are `installRoot` joined with their manifests' names. Without
  // `manifests` the built-in "zh-qwen3", "en-parakeet" and "speaker" are taken; without
  // `euManifest` the built-in "eu-parakeet". Without `basesProvider`, the default one.
  // Throws ModelCatalog::BuiltinManifestError when a built-in manifest it needs is missing
  // or damaged (a defect of the build). Main thread.
  static std::shared_ptr<ModelPacksStore> make(std::filesystem::path installRoot, bool demo,
                                               std::optional<Manifests> manifests,
                                               std::optional<ModelPackageManifest> euManifest,
                                               std::shared_ptr<const ModelDownloader> downloader,
                                               BasesProvider basesProvider = {});

  // The default provider: reads "vorn.downloadSource" on the main thread, then ranks the
  // candidate bases (ModelCatalog::rankedBases) with the user-defaults store of Prefs and a
  // session of the default configuration on the calling work's thread.
  static BasesProvider defaultBasesProvider();

  ModelPacksStore(Private, std::filesystem::path installRoot, bool demo, Manifests manifests,
                  ModelPackageManifest euManifest, std::shared_ptr<const ModelDownloader> downloader,
                  BasesProvider basesProvider);
  ModelPacksStore(const ModelPacksStore&) = delete;
  ModelPacksStore& operator=(const ModelPacksStore&) = delete;

  const std::shared_ptr<ModelPackManager>& zh() const { return zh_; }
  const std::shared_ptr<ModelPackManager>& en() const { return en_; }
  const std::shared_ptr<ModelPackManager>& eu() const { return eu_; }
  const std::shared_ptr<ModelPackManager>& speaker() const { return speaker_; }
  ModelPackManager& languageManager(LanguagePack pack) const { return *managerOf(pack); }

  // Set by the host; see the top of this file for when it is called.
  std::function<void()> onPacksChanged;

  bool demo() const { return demo_; }
  // The simulated states of demo mode (filled at construction in demo mode only).
  const std::map<LanguagePack, State>& demoStates() const { return demoStates_; }

  // Tells `observer` of every change of the store: of demoStates, of a running flow, and
  // of any of the four managers' states; re-read state() and the derived values then.
  [[nodiscard]] Subscription observe(std::function<void()> observer) {
    return changes_.observe([observer = std::move(observer)](std::uint64_t) { observer(); });
  }

  // The state to show for a language pack: in demo mode its simulated state; during its
  // install flow one downloading state over the flow's packs; a failed speaker pack on a
  // language pack that is not installed; else the language manager's state.
  State state(LanguagePack pack) const;
  State chinesePack() const { return state(LanguagePack::chinese); }
  State englishPack() const { return state(LanguagePack::english); }
  State europeanPack() const { return state(LanguagePack::european); }

  // Whether zh, en or eu is installed or has an update (the managers, also in demo mode).
  bool anyLanguageInstalled() const;
  // Whether some language pack's running flow includes the speaker pack.
  bool speakerRidingAlong() const;

  // The language pack's release size plus the speaker pack's, whatever their states.
  std::int64_t downloadBytes(LanguagePack pack) const;
  // downloadBytes as a file size for display ("1.25 GB").
  std::string downloadSizeText(LanguagePack pack) const;

  // Installs the language pack, with the speaker pack first when that needs installing.
  // Nothing happens while the pack's flow or repair runs, or when neither needs
  // installing. In demo mode, simulates an install.
  void install(LanguagePack pack);
  // Asks the pack's running flow or repair to stop; it cleans up by itself.
  void cancel(LanguagePack pack);
  // Installs the speaker pack alone, unless in demo mode, already running, or not needed.
  void installSpeaker();
  // Asks that speaker install to stop; a speaker install inside a flow is not touched.
  void cancelSpeaker();
  // Verifies and repairs the speaker pack, then the language pack. Not in demo mode, nor
  // while the pack's flow or repair runs.
  void verifyAndRepair(LanguagePack pack);
  // Deletes the language pack (not while its flow or repair runs), and the speaker pack
  // when no language pack is left installed and no other flow or repair runs. In demo
  // mode, sets the simulated state to notInstalled.
  void deletePack(LanguagePack pack);
  // Recomputes the four managers' states from disk (not in demo mode).
  void refresh();

  // The folders directly under the install root, other than the four packs' and hidden
  // ones (a symbolic link is no folder), largest first; empty when the root cannot be
  // listed.
  std::vector<OrphanPack> orphanedPacks() const;
  // Removes the install root's folder named `orphan.id` with everything in it, then calls
  // onPacksChanged. An id that is not one folder name ("", ".", "..", or holding "/" or a
  // NUL) removes nothing and calls nothing.
  void deleteOrphan(const OrphanPack& orphan);

  // The bytes of the unfinished downloads (files ending in ".partial", at any depth,
  // hidden ones included) of the language pack and the speaker pack; 0 in demo mode.
  std::int64_t partialBytes(LanguagePack pack) const;
  // Removes those files, failures ignored, and returns true; returns false and removes
  // nothing in demo mode, while any language pack's flow or repair runs, or while the
  // language or speaker pack is downloading.
  bool discardPartials(LanguagePack pack);

  // Sets the simulated state of a language pack, in any mode.
  void overrideDemoState(LanguagePack pack, State state);

 private:
  using Flow = std::vector<std::shared_ptr<ModelPackManager>>;

  const std::shared_ptr<ModelPackManager>& managerOf(LanguagePack pack) const;
  void announce() { changes_.set(changes_.value() + 1); }
  void setDemoState(LanguagePack pack, State state);
  void simulateInstall(LanguagePack pack);

  // Background work and the main-thread steps that end it.
  static void runFlow(std::weak_ptr<ModelPacksStore> weak, LanguagePack pack, Flow flow, const BasesProvider& provider);
  static void runSpeakerInstall(std::weak_ptr<ModelPacksStore> weak, std::shared_ptr<ModelPackManager> speaker,
                                const BasesProvider& provider);
  static void runRepair(std::weak_ptr<ModelPacksStore> weak, LanguagePack pack, const BasesProvider& provider);
  static void runSimulation(std::weak_ptr<ModelPacksStore> weak, LanguagePack pack);
  void endFlow(LanguagePack pack);
  void endSpeakerInstall();
  void endRepair(LanguagePack pack);

  const std::filesystem::path installRoot_;
  const bool demo_;
  const BasesProvider basesProvider_;
  const std::shared_ptr<ModelPackManager> zh_;
  const std::shared_ptr<ModelPackManager> en_;
  const std::shared_ptr<ModelPackManager> eu_;
  const std::shared_ptr<ModelPackManager> speaker_;

  std::map<LanguagePack, State> demoStates_;
  // The managers of each running install flow, in install order (the speaker first).
  std::map<LanguagePack, Flow> flows_;
  // The one running install flow or repair of each language pack.
  std::map<LanguagePack, DetachedTask<>> tasks_;
  // The running install of the speaker pack alone; empty when none.
  DetachedTask<> speakerTask_;
  // Counts the announced changes; observers of the store observe it.
  Observable<std::uint64_t> changes_{0};
  std::vector<Subscription> packBag_;
};

template <>
struct RawValues<ModelPacksStore::LanguagePack> {
  static constexpr std::array<std::string_view, 3> texts{"chinese", "english", "european"};
};

}  // namespace vorn
