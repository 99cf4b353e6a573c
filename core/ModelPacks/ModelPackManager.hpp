#pragma once
// One model pack on disk: its folder under the install root, what is installed there, and
// the installation, repair and removal of its files.
//
// The folder holds the pack's files at their manifest paths, "<file>.partial" data of
// unfinished downloads, and "manifest.json", the copy of the manifest last installed or
// verified completely. It is written last, so a folder whose "manifest.json" names
// files that are all there at their sizes holds that release. State from the folder
// compares sizes only; digests are computed by verification and by the downloader.
// Everything inside the folder is reached from it without following a link (PathBelow):
// a file behind a link counts as missing and fails verification, and nothing is written,
// replaced or removed through one.
//
// Threads. The manager and its `state` belong to the main thread (SerialExecutor::main()):
// state(), observeState(), refresh() and deletePack() are called there, and observers are
// told there. install() and verifyAndRepair() block their caller while files download, so
// they are called from background work (a Task or DetachedTask), never from the main
// thread: their state changes and log events are handed to the main thread one job at a
// time, and each progress report of the downloader becomes its own main-thread job. The
// check that nothing is downloading and the switch to downloading happen in one job, so a
// pack never has two installations at once. Cancelling the calling work stops the
// installation (the transfer in flight too) and leaves the state found on disk.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Infra/Concurrency/Observable.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/Clock.hpp"

namespace vorn {

class ModelPackManager : public std::enable_shared_from_this<ModelPackManager> {
 public:
  // The state of one pack. Two states are equal when they are the same case with equal
  // values (numbers compared exactly, texts byte for byte).
  struct State {
    // An installation runs: `progress` is the fraction of the release's bytes done (not
    // clamped), `bytesPerSecond` the current rate.
    struct downloading {
      double progress = 0;
      double bytesPerSecond = 0;
      friend bool operator==(const downloading&, const downloading&) = default;
    };
    // The folder holds a complete release of `version`.
    struct installed {
      std::string version;
      friend bool operator==(const installed&, const installed&) = default;
    };
    // The folder holds a complete release `installed` other than the built-in `available`.
    struct updateAvailable {
      std::string installed;
      std::string available;
      friend bool operator==(const updateAvailable&, const updateAvailable&) = default;
    };
    // The last installation ended with an error; `reason` is shown to the user.
    struct failed {
      std::string reason;
      friend bool operator==(const failed&, const failed&) = default;
    };
    // No complete release in the folder.
    struct notInstalled {
      friend bool operator==(const notInstalled&, const notInstalled&) = default;
    };
    using Case = std::variant<downloading, installed, updateAvailable, failed, notInstalled>;

    Case value = notInstalled{};

    State() = default;
    template <class C>
      requires std::is_constructible_v<Case, C>
    State(C value) : value(std::move(value)) {}  // NOLINT: a case is a state

    template <class C>
    bool is() const {
      return std::holds_alternative<C>(value);
    }
    template <class C>
    const C* as() const {
      return std::get_if<C>(&value);
    }
    friend bool operator==(const State&, const State&) = default;
  };

  // The rate of an installation over its last three seconds of progress reports.
  struct SpeedMeter {
    struct Sample {
      ClockInstant at;
      // Every byte of the installation done at `at`.
      std::int64_t bytes = 0;
    };
    // Oldest first.
    std::deque<Sample> samples;

    // Appends the sample, then drops samples older than three seconds before `now` while
    // more than two remain. A count below the newest sample's (a file started over)
    // empties the meter first, so the rate never runs backwards.
    void record(std::int64_t totalBytes, ClockInstant now);
    // Bytes per second from the oldest to the newest sample; 0 with fewer than two
    // samples or when they lie no more than 0.05 s apart.
    double rate() const;
  };

  // The folder is `installRoot` joined with the manifest's name; its state is read at once.
  // Main thread.
  static std::shared_ptr<ModelPackManager> make(ModelPackageManifest manifest, const std::filesystem::path& installRoot,
                                                std::shared_ptr<const ModelDownloader> downloader);

  ModelPackManager(const ModelPackManager&) = delete;
  ModelPackManager& operator=(const ModelPackManager&) = delete;

  // The built-in manifest of the pack's current release. Fixed; readable on any thread.
  const ModelPackageManifest& manifest() const { return manifest_; }
  // Fixed; readable on any thread.
  const std::filesystem::path& directory() const { return directory_; }
  // The sum of the built-in manifest's sizes. Readable on any thread.
  std::int64_t totalBytes() const { return manifest_.totalBytes(); }

  // Main thread.
  const State& state() const { return state_.value(); }
  // Tells `observer` of every assignment of the state, equal ones too. Main thread.
  [[nodiscard]] Subscription observeState(std::function<void(const State&)> observer) {
    return state_.observe(std::move(observer));
  }

  // Unless downloading, sets the state found in the folder. Main thread.
  void refresh();

  // Downloads every file of the release from `bases` (best first, falling back per file)
  // and writes "manifest.json" last. Every outcome ends in `state` and the "models" log;
  // never throws. Returns at once while downloading; with no bases the state becomes
  // failed("No download source available") and nothing on disk changes. Background work
  // only (see the top of this file).
  void install(const std::vector<std::string>& bases);

  // Hashes the release's files on the main thread; confirms the release (writing a missing
  // "manifest.json"), or removes the files that differ and installs from `bases`. Returns at
  // once while downloading. Background work only.
  void verifyAndRepair(const std::vector<std::string>& bases);

  // Unless downloading, removes the pack folder with everything in it (failures ignored)
  // and sets notInstalled. Main thread.
  void deletePack();

 private:
  struct Run;

  ModelPackManager(ModelPackageManifest manifest, const std::filesystem::path& installRoot,
                   std::shared_ptr<const ModelDownloader> downloader);

  // Main-thread steps.
  State recomputeState() const;
  std::optional<ModelPackageManifest> installedManifest() const;
  std::optional<Run> beginInstall(const std::vector<std::string>& bases);
  void applyProgress(std::uint64_t run, std::int64_t bytesSoFar, std::int64_t total);
  void finishInstalled(const Run& run);
  void finishCancelled(std::int64_t doneBytes);
  void finishFailed(const std::exception_ptr& error, std::int64_t doneBytes);
  void removeOrphans(const std::optional<ModelPackageManifest>& previous) const;
  void saveInstalledManifest() const;

  // The downloads, on the calling thread.
  void runInstall(const Run& run, const std::vector<std::string>& bases);

  const ModelPackageManifest manifest_;
  const std::filesystem::path directory_;
  const std::shared_ptr<const ModelDownloader> downloader_;
  Observable<State> state_;
  SpeedMeter speed_;
  // Tells the progress reports of one installation from those of an earlier one.
  std::uint64_t runCount_ = 0;
};

}  // namespace vorn
