#pragma once
// A ModelDownloader that serves pack files from memory, for tests of what installs packs.
// Each base (a URL prefix) serves its own files; a file a base lacks, or a base that is
// not listed, fails with "Server returned 404". A behaviour scripted for a base runs in
// place of serving, on the downloading thread: it may report progress, block at a gate
// the test opens (cancellable, and parked for Parking::waitUntilIdle()), throw, or deliver
// the file with deliver(). Like the real downloader, a destination that already holds the
// file is reported once at its full size and kept.
//
// Set the bases up before downloads start; everything else is safe from any thread.
// Beside it: manifestOf() builds a manifest of in-memory files, and pack states print
// readably in failures.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "ModelPacks/ModelPackManager.hpp"
#include "Platform/SHA256.hpp"

namespace vorn {

// Pack states as failures print them.
inline void PrintTo(const ModelPackManager::State& state, std::ostream* out) {
  using S = ModelPackManager::State;
  if (const auto* d = state.as<S::downloading>()) {
    *out << "downloading(" << d->progress << ", " << d->bytesPerSecond << ")";
  } else if (const auto* i = state.as<S::installed>()) {
    *out << "installed(" << i->version << ")";
  } else if (const auto* u = state.as<S::updateAvailable>()) {
    *out << "updateAvailable(" << u->installed << ", " << u->available << ")";
  } else if (const auto* f = state.as<S::failed>()) {
    *out << "failed(" << f->reason << ")";
  } else {
    *out << "notInstalled";
  }
}

}  // namespace vorn

namespace vorn::testing {

// A manifest of the given files (path, content) in that order, with their real digests.
inline ModelPackageManifest manifestOf(std::string name, std::string version,
                                       const std::vector<std::pair<std::string, std::string>>& files) {
  ModelPackageManifest manifest{std::move(name), std::move(version), {}};
  for (const auto& [file, bytes] : files) {
    manifest.files.push_back({file, static_cast<std::int64_t>(bytes.size()), SHA256::hexDigest(bytes)});
  }
  return manifest;
}

class ScriptedDownloader final : public ModelDownloader {
 public:
  struct Call {
    std::string base;
    // The entry's path below the pack folder.
    std::string file;
    std::filesystem::path destination;
    std::int64_t expectedBytes = 0;
  };
  using Behaviour = std::function<void(const Call&, const Progress&)>;

  ScriptedDownloader() : ModelDownloader(HTTPSessionConfiguration{}) {}

  // `base` serves `files` (path below the pack folder → content), or runs `behaviour`.
  void addBase(std::string base, std::map<std::string, std::string> files, Behaviour behaviour = {}) {
    bases_[std::move(base)] = Host{std::move(files), std::move(behaviour)};
  }

  void download(const std::string& source, const PathBelow& destination, const std::string&,
                std::int64_t expectedBytes, const Progress& progress) const override {
    const Host* host = nullptr;
    Call call{"", "", destination.full(), expectedBytes};
    for (const auto& [base, candidate] : bases_) {
      if (source.rfind(base + "/", 0) == 0) {
        host = &candidate;
        call.base = base;
        call.file = source.substr(base.size() + 1);
      }
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (!host) throw DownloadError(DownloadError::httpStatus{404});
    if (host->behaviour) return host->behaviour(call, progress);
    const auto file = host->files.find(call.file);
    if (file == host->files.end()) throw DownloadError(DownloadError::httpStatus{404});
    deliver(call, file->second, progress);
  }

  // Puts `bytes` at the call's destination and reports them, as a finished download does.
  static void deliver(const Call& call, const std::string& bytes, const Progress& progress) {
    if (contentOf(call.destination) != bytes) {
      std::filesystem::create_directories(call.destination.parent_path());
      std::ofstream(call.destination, std::ios::binary | std::ios::trunc) << bytes;
    }
    if (progress) progress(static_cast<std::int64_t>(bytes.size()), call.expectedBytes);
  }

  // Blocks until the test opens `gate`; throws CancellationError when the calling work is
  // cancelled first.
  void waitAtGate(const std::string& gate) const {
    const std::stop_token token = Cancellation::currentToken();
    // Counted as waiting before it counts as parked: a test that has waited until every
    // task is parked must find this call counted.
    {
      std::lock_guard lock(mutex_);
      ++waiting_;
      changed_.notify_all();
    }
    bool opened = false;
    {
      Parking::Scope park([this, gate, token] {
        std::lock_guard lock(mutex_);
        return open_.contains(gate) || token.stop_requested();
      });
      std::unique_lock lock(mutex_);
      opened = changed_.wait(lock, token, [&] { return open_.contains(gate); });
      --waiting_;
    }
    if (!opened) throw CancellationError();
  }
  void open(const std::string& gate) {
    std::lock_guard lock(mutex_);
    open_.insert(gate);
    changed_.notify_all();
  }
  // The number of calls blocked at a gate right now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // "<base>|<file>" of every call, in order.
  std::vector<std::string> callLog() const {
    std::vector<std::string> log;
    for (const auto& call : calls()) log.push_back(call.base + "|" + call.file);
    return log;
  }

 private:
  struct Host {
    std::map<std::string, std::string> files;
    Behaviour behaviour;
  };

  static std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return in ? bytes.str() : std::string("\x01missing");
  }

  std::map<std::string, Host> bases_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::vector<Call> calls_;
  mutable std::set<std::string> open_;
  mutable int waiting_ = 0;
};

}  // namespace vorn::testing
