/*
 * Turns a pack's manifest and the download settings into a list of bases to try, and loads the
 * manifests bundled with the application. A ranking runs in steps: collect the candidate bases,
 * pick one file of the manifest, fetch its start from each base at once, then sort by outcome.
 * With fewer than two candidates, or an empty manifest, no request is sent. The probe tasks of a
 * ranking share its local results under a mutex; the observer pointer is the one piece of state
 * that outlives a call.
 */
#include "ModelPacks/ModelPackCatalog.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stop_token>

#include "Infra/Concurrency/Task.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/ModuleResources.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/URLParser.hpp"
#include "Services/Prefs.hpp"

namespace vorn::ModelCatalog {

namespace {

using namespace std::chrono_literals;

// Both the length of the ranged request and the smallest size at which a file can fill it.
constexpr std::int64_t kProbeBytes = 262144;
constexpr std::chrono::milliseconds kProbeTimeout = 6s;

// Points into the live ScopedProbeObserver, null when there is none. Atomic because probe tasks
// read it on their own threads.
std::atomic<const testing::ProbeObserver*> probeObserver{nullptr};

// Keeps only the status and the count of a probe's body: a host that ignores the range
// may send a whole pack file, which must never be held.
class ProbeReceiver final : public HTTPStreamReceiver {
 public:
  Disposition didReceiveResponse(const HTTPResponseHead& head) override {
    // Both 206 and a 200 that ignores the range count. A reply without a status fails.
    succeeded = head.status && *head.status >= 200 && *head.status <= 299;
    return succeeded ? Disposition::allow : Disposition::cancel;
  }
  void didReceiveData(std::string_view bytes) override { received += bytes.size(); }

  bool succeeded = false;
  std::uint64_t received = 0;
};

// The time `base` takes to deliver the probe file's first bytes; none when it fails.
std::optional<std::chrono::nanoseconds> probe(HTTPSession& session, const std::string& base,
                                              const std::string& probeFile) {
  const auto url = ParsedURL::parse(base);
  if (!url) return std::nullopt;
  HTTPRequest request;
  request.url = url->appendingPath(probeFile).text();
  // Range ends are inclusive, hence the minus one: 262144 bytes are 0 to 262143.
  request.headers = {{"Range", "bytes=0-" + std::to_string(kProbeBytes - 1)}};
  request.timeout = kProbeTimeout;

  const ContinuousClock& clock = ContinuousClock::current();
  const ClockInstant start = clock.now();
  try {
    ProbeReceiver receiver;
    // The token here is the probe task's own; rankBySpeed passes the caller's cancellation on to
    // it.
    session.stream(request, receiver, Cancellation::currentToken());
    if (receiver.succeeded) return clock.now() - start;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// For pack "speaker" and version "2" the base is the origin followed by
// /vorn/model-packs/resolve/main/speaker/2.
void appendHost(std::vector<std::string>& bases, std::string_view origin, std::string_view packName,
                std::string_view version) {
  const auto url = ParsedURL::parse(std::string(origin) + "/" + std::string(modelsRepo) + "/resolve/main");
  if (url) bases.push_back(url->appendingPathComponent(packName).appendingPathComponent(version).text());
}

}  // namespace

BuiltinManifestError::BuiltinManifestError(std::string_view packID)
    : std::runtime_error("The built-in model manifest ModelManifests/" + std::string(packID) +
                         ".json is missing or damaged") {}

ModelPackageManifest builtinManifest(std::string_view packID) {
  const auto bundle = moduleResources();
  // The id becomes part of a file path below, so it must pass as a pack name first.
  if (!bundle || !ModelPackageManifest::isPackName(packID)) throw BuiltinManifestError(packID);
  try {
    return decodeJSON<ModelPackageManifest>(readFile(bundle->path() / "ModelManifests" / (std::string(packID) + ".json"), kOwnFileReadLimit));
  } catch (const std::exception&) {
    throw BuiltinManifestError(packID);
  }
}

std::vector<std::string> candidateBases(DownloadSource source, std::string_view packName, std::string_view version,
                                        const UserDefaults& defaults) {
  std::vector<std::string> bases;
  // The type is checked first because get_ref throws on a value that is not text. This base is
  // added whatever `source` says.
  if (const auto stored = defaults.object(Prefs::Keys::modelBaseURL); stored && stored->is_string()) {
    if (const auto url = ParsedURL::parse(stored->get_ref<const std::string&>())) {
      bases.push_back(url->appendingPathComponent(packName).appendingPathComponent(version).text());
    }
  }
  if (source == DownloadSource::auto_ || source == DownloadSource::hf) {
    appendHost(bases, hostingOrigin, packName, version);
  }
  if (source == DownloadSource::auto_ || source == DownloadSource::mirror) {
    appendHost(bases, mirrorOrigin, packName, version);
  }
  return bases;
}

// Sizes 1000, 900000 and 300000 give the 300000 entry; 1000 and 2000 give the 2000 one. Strict
// comparisons keep the earlier of two equal entries.
std::optional<std::string> probeFile(const ModelPackageManifest& manifest) {
  const ModelPackageManifest::Entry* smallestLarge = nullptr;
  const ModelPackageManifest::Entry* largest = nullptr;
  for (const auto& entry : manifest.files) {
    if (entry.bytes >= kProbeBytes && (!smallestLarge || entry.bytes < smallestLarge->bytes)) smallestLarge = &entry;
    if (!largest || entry.bytes > largest->bytes) largest = &entry;
  }
  if (smallestLarge) return smallestLarge->file;
  if (largest) return largest->file;
  return std::nullopt;
}

std::vector<std::string> rankBySpeed(const std::vector<std::string>& bases, const std::string& probeFile,
                                     HTTPSession& session) {
  struct Result {
    std::size_t index;
    std::optional<std::chrono::nanoseconds> elapsed;
  };
  std::mutex mutex;
  std::vector<Result> finished;  // in the order the probes finish
  finished.reserve(bases.size());

  std::vector<Task<void>> probes;
  probes.reserve(bases.size());
  for (std::size_t index = 0; index < bases.size(); ++index) {
    // Captures the locals by reference, so the function must not return before every probe has
    // ended; `index` is copied because the loop changes it.
    probes.emplace_back([&, index] {
      const auto elapsed = probe(session, bases[index], probeFile);
      {
        std::lock_guard lock(mutex);
        finished.push_back({index, elapsed});
      }
      // Called after the lock is released, so an observer that blocks does not hold up the other
      // probes.
      if (const testing::ProbeObserver* observer = probeObserver.load()) (*observer)(index, elapsed);
    });
  }
  {
    // Probes are tasks of their own: cancelling the ranking cancels them.
    std::stop_callback cancelProbes(Cancellation::currentToken(), [&probes] {
      // Runs at once if the stop was already requested, so all probes must be in the vector by
      // now.
      for (auto& task : probes) task.cancel();
    });
    // Waits even after a cancellation. From here on `finished` is read without the lock.
    for (auto& task : probes) task.wait();
  }

  // Finishing as base 2 (80 ms), 0 (failed), 1 (80 ms), 3 (50 ms) gives 3, 2, 1, 0: the stable
  // sort keeps 2 before 1.
  std::stable_sort(finished.begin(), finished.end(), [](const Result& a, const Result& b) {
    if (a.elapsed && b.elapsed) return *a.elapsed < *b.elapsed;
    if (a.elapsed || b.elapsed) return a.elapsed.has_value();
    return a.index < b.index;
  });
  std::vector<std::string> ranked;
  ranked.reserve(bases.size());
  for (const Result& result : finished) ranked.push_back(bases[result.index]);
  return ranked;
}

std::vector<std::string> rankedBases(DownloadSource source, const ModelPackageManifest& manifest,
                                     const UserDefaults& defaults, HTTPSession& session) {
  std::vector<std::string> candidates = candidateBases(source, manifest.name, manifest.version, defaults);
  if (candidates.size() <= 1) return candidates;
  const auto file = probeFile(manifest);
  if (!file) return candidates;
  return rankBySpeed(candidates, *file, session);
}

namespace testing {

// The member is filled before its address is published, and the exchange remembers the outer
// observer, so scopes can nest.
ScopedProbeObserver::ScopedProbeObserver(ProbeObserver observer)
    : observer_(std::move(observer)), previous_(probeObserver.exchange(&observer_)) {}

// Scopes must end in the reverse order of their start, or a pointer to a destroyed observer would
// be restored.
ScopedProbeObserver::~ScopedProbeObserver() { probeObserver.store(previous_); }

}  // namespace testing

}  // namespace vorn::ModelCatalog
