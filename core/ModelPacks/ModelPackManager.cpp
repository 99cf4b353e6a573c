#include "ModelPacks/ModelPackManager.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/PrettyJSON.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/HTTPSession.hpp"
#include "Platform/URLParser.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = ModelPackManager::State;

constexpr std::string_view kInstalledManifest = "manifest.json";
constexpr std::chrono::seconds kSpeedWindow = 3s;
constexpr double kShortestSpan = 0.05;

// Runs a main-thread step of an installation and waits for it, also when the calling work
// is being cancelled (its end must be recorded), with the caller's meeting bound so the
// step's log events name it.
template <class F>
auto onMain(F step) -> std::invoke_result_t<F&> {
  const auto meeting = VornLog::meetingID();
  return callOnEvenIfCancelled(SerialExecutor::main(), [&] {
    VornLog::MeetingScope scope(meeting);
    return step();
  });
}

// Every path inside the pack folder is reached without following a link below it
// (PathBelow): a file there through a link counts as missing, and nothing is removed
// where a link points.

// The size of a regular file; none when missing, reached through a link, or not a file.
std::optional<std::int64_t> fileSize(const PathBelow& file) {
  const auto size = regularFileSize(file);
  return size ? std::optional<std::int64_t>(static_cast<std::int64_t>(*size)) : std::nullopt;
}

void removeIgnoringFailure(const PathBelow& path) {
  try {
    FileIO::current().removeBelow(path);
  } catch (const std::exception&) {
  }
}

std::string fileURL(const std::string& base, const std::string& file) {
  if (const auto url = ParsedURL::parse(base)) return url->appendingPath(file).text();
  return base + "/" + file;  // not a URL: the downloader reports it as a failure of this base
}

// The text shown for a failed installation: the description the error carries for users
// (the downloader's errors do), else its message.
std::string reasonOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ModelDownloader::DownloadError& failure) {
    return failure.errorDescription();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "Unknown error";
  }
}

bool isCancelledTransfer(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const HTTPTransportError& failure) {
    return failure.kind() == HTTPTransportError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

// MARK: Speed meter

void ModelPackManager::SpeedMeter::record(std::int64_t totalBytes, ClockInstant now) {
  // A restarted file (a 200 answering a resumed request, a later base) brings the count
  // down; measuring across that drop would give a negative rate for three seconds.
  if (!samples.empty() && totalBytes < samples.back().bytes) samples.clear();
  samples.push_back({now, totalBytes});
  while (samples.size() > 2 && now - samples.front().at > kSpeedWindow) {
    samples.pop_front();
  }
}

double ModelPackManager::SpeedMeter::rate() const {
  if (samples.size() < 2) return 0;
  const double span = std::chrono::duration<double>(samples.back().at - samples.front().at).count();
  if (span <= kShortestSpan) return 0;
  return static_cast<double>(samples.back().bytes - samples.front().bytes) / span;
}

// MARK: Construction and state from the folder

struct ModelPackManager::Run {
  std::uint64_t id = 0;
  ClockInstant start;
  std::optional<ModelPackageManifest> previous;
};

// GCC 12 with -fsanitize=address warns that moving the first state into state_ may read
// another case's uninitialized text (-Wmaybe-uninitialized, a false positive of the
// std::variant move it inlines), which fails a sanitizer build, where warnings are errors
// as in every build. Only there, and only here, is that warning left out.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
ModelPackManager::ModelPackManager(ModelPackageManifest manifest, const fs::path& installRoot,
                                   std::shared_ptr<const ModelDownloader> downloader)
    : manifest_(std::move(manifest)),
      directory_(installRoot / manifest_.name),
      downloader_(std::move(downloader)),
      state_(State::notInstalled{}) {}
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_ADDRESS__)
#pragma GCC diagnostic pop
#endif

std::shared_ptr<ModelPackManager> ModelPackManager::make(ModelPackageManifest manifest, const fs::path& installRoot,
                                                         std::shared_ptr<const ModelDownloader> downloader) {
  std::shared_ptr<ModelPackManager> manager(
      new ModelPackManager(std::move(manifest), installRoot, std::move(downloader)));
  manager->state_.set(manager->recomputeState());
  return manager;
}

std::optional<ModelPackageManifest> ModelPackManager::installedManifest() const {
  try {
    return decodeJSON<ModelPackageManifest>(
        ReadableFile(PathBelow(directory_, kInstalledManifest)).readAll(kOwnFileReadLimit));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

State ModelPackManager::recomputeState() const {
  const auto matches = [this](const ModelPackageManifest::Entry& entry) {
    return fileSize(PathBelow(directory_, entry.file)) == entry.bytes;
  };
  if (const auto installed = installedManifest()) {
    if (!std::all_of(installed->files.begin(), installed->files.end(), matches)) {
      VornLog::models.warning("pack.missingFiles");
      return State::notInstalled{};
    }
    if (installed->version == manifest_.version) return State::installed{installed->version};
    return State::updateAvailable{installed->version, manifest_.version};
  }
  if (!std::all_of(manifest_.files.begin(), manifest_.files.end(), matches)) return State::notInstalled{};
  return State::installed{manifest_.version};
}

void ModelPackManager::refresh() {
  if (state().is<State::downloading>()) return;
  state_.set(recomputeState());
}

// MARK: Installation

std::optional<ModelPackManager::Run> ModelPackManager::beginInstall(const std::vector<std::string>& bases) {
  if (state().is<State::downloading>()) return std::nullopt;
  if (bases.empty()) {
    VornLog::models.error("install.noSource");
    state_.set(State::failed{VornCoreL10n::string("No download source available")});
    return std::nullopt;
  }
  VornLog::models.notice("install.start",
                         {{"files", LogValue::count(static_cast<std::int64_t>(manifest_.files.size()))},
                          {"bytes", LogValue::bytes(totalBytes())}},
                         std::nullopt, true);
  Run run{++runCount_, ContinuousClock::current().now(), installedManifest()};
  speed_ = SpeedMeter{};
  state_.set(State::downloading{0, 0});
  return run;
}

void ModelPackManager::install(const std::vector<std::string>& bases) {
  if (const auto run = onMain([&] { return beginInstall(bases); })) runInstall(*run, bases);
}

void ModelPackManager::runInstall(const Run& run, const std::vector<std::string>& bases) {
  const std::int64_t total = totalBytes();
  std::int64_t done = 0;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    for (const auto& entry : manifest_.files) {
      Cancellation::check();
      const PathBelow destination(directory_, entry.file);
      // Reports come on any thread; each becomes its own main-thread job, which finds the
      // manager (if it still exists) and changes the state only during this installation.
      const ModelDownloader::Progress progress = [weak = weak_from_this(), id = run.id, done, total](
                                                     std::int64_t received, std::int64_t) {
        SerialExecutor::main().post([weak, id, bytes = done + received, total] {
          if (const auto manager = weak.lock()) manager->applyProgress(id, bytes, total);
        });
      };
      std::exception_ptr lastFailure;
      bool fetched = false;
      for (const auto& base : bases) {
        try {
          downloader_->download(fileURL(base, entry.file), destination, entry.sha256, entry.bytes, progress);
          fetched = true;
          break;
        } catch (...) {
          lastFailure = std::current_exception();
          if (isCancelledTransfer(lastFailure)) throw CancellationError();
        }
      }
      if (!fetched) std::rethrow_exception(lastFailure);
      done += entry.bytes;
    }
  } catch (const CancellationError&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }

  onMain([&] {
    if (cancelled) {
      finishCancelled(done);
    } else if (failure) {
      finishFailed(failure, done);
    } else {
      finishInstalled(run);
    }
  });
}

void ModelPackManager::applyProgress(std::uint64_t run, std::int64_t bytesSoFar, std::int64_t total) {
  if (run != runCount_ || !state().is<State::downloading>()) return;
  speed_.record(bytesSoFar, ContinuousClock::current().now());
  const double progress = total >= 1 ? static_cast<double>(bytesSoFar) / static_cast<double>(total) : 0;
  state_.set(State::downloading{progress, speed_.rate()});
}

void ModelPackManager::finishInstalled(const Run& run) {
  removeOrphans(run.previous);
  try {
    saveInstalledManifest();
  } catch (...) {
    finishFailed(std::current_exception(), totalBytes());
    return;
  }
  state_.set(State::installed{manifest_.version});
  VornLog::models.notice("install.done",
                         {{"seconds", LogValue::duration(ContinuousClock::current().now() - run.start)},
                          {"bytes", LogValue::bytes(totalBytes())}},
                         std::nullopt, true);
}

void ModelPackManager::finishCancelled(std::int64_t doneBytes) {
  VornLog::models.notice("install.cancelled", {{"bytes", LogValue::bytes(doneBytes)}});
  state_.set(recomputeState());
}

void ModelPackManager::finishFailed(const std::exception_ptr& error, std::int64_t doneBytes) {
  VornLog::models.error("install.failed",
                        {{"error", LogValue::error(error)}, {"doneBytes", LogValue::bytes(doneBytes)}});
  state_.set(State::failed{reasonOf(error)});
}

void ModelPackManager::removeOrphans(const std::optional<ModelPackageManifest>& previous) const {
  if (!previous) return;
  std::set<std::string> current;
  for (const auto& entry : manifest_.files) current.insert(entry.file);
  for (const auto& entry : previous->files) {
    if (current.contains(entry.file)) continue;
    const PathBelow stale(directory_, entry.file);
    removeIgnoringFailure(stale);
    removeIgnoringFailure(ModelDownloader::partialFile(stale));
  }
}

void ModelPackManager::saveInstalledManifest() const {
  FileIO::current().createDirectories(directory_);
  // Replaced, never written through: a link in its place is replaced by the file.
  FileIO::current().replaceAtomically(directory_ / kInstalledManifest,
                                      prettyJSON(nlohmann::json::parse(encodeJSON(manifest_))));
}

// MARK: Verification and removal

void ModelPackManager::verifyAndRepair(const std::vector<std::string>& bases) {
  const auto run = onMain([&]() -> std::optional<Run> {
    if (state().is<State::downloading>()) return std::nullopt;
    // Hashes every present file here, on the main thread, which waits meanwhile.
    const auto result = manifest_.verify(directory_);
    const auto* corrupted = std::get_if<ModelPackageManifest::VerifyResult::corrupted>(&result.value);
    if (!corrupted) {
      try {
        saveInstalledManifest();
      } catch (const std::exception&) {
      }
      state_.set(State::installed{manifest_.version});
      return std::nullopt;
    }
    VornLog::models.warning("verify.corrupted",
                            {{"files", LogValue::count(static_cast<std::int64_t>(corrupted->files.size()))}});
    for (const auto& file : corrupted->files) removeIgnoringFailure(PathBelow(directory_, file));
    // Files that verified stay; the downloader finds them right and keeps them.
    return beginInstall(bases);
  });
  if (run) runInstall(*run, bases);
}

void ModelPackManager::deletePack() {
  if (state().is<State::downloading>()) return;
  VornLog::models.notice("delete", {}, std::nullopt, true);
  try {
    FileIO::current().removeTree(directory_);
  } catch (const std::exception&) {
  }
  state_.set(State::notInstalled{});
}

}  // namespace vorn
