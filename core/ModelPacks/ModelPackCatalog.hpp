#pragma once
// Which model packs exist and where to fetch them: the built-in manifest of each pack, the
// download bases a pack version can come from (the user's own base, the hosting service,
// its mirror) and their order, fastest first, measured on one ranged request each.
//
// The URL of one file of a pack is a base with the entry's `file` appended as a path.
// No pack is published for this build: the hosting service and its mirror are neutral
// placeholders that resolve nowhere, so a real download needs "vorn.modelBaseURL".
//
// Everything but the two rankings is a pure function of its inputs and may run on any
// thread; the rankings block the calling task while their probes run. Nothing here throws
// but builtinManifest().

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Models/DownloadSource.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/HTTPSession.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn::ModelCatalog {

// The repository path (owner and name) the packs are published under on both hosts.
inline constexpr std::string_view modelsRepo = "vorn/model-packs";
// The hosting service's download origin and its mirror's.
inline constexpr std::string_view hostingOrigin = "https://models.vorn.invalid";
inline constexpr std::string_view mirrorOrigin = "https://mirror.models.vorn.invalid";

// The pack ids the application asks for.
inline constexpr std::string_view packIDs[] = {"zh-qwen3", "en-parakeet", "eu-parakeet", "speaker"};

// A built-in manifest missing from the resource bundle or unreadable: a defect of the build.
class BuiltinManifestError : public std::runtime_error {
 public:
  explicit BuiltinManifestError(std::string_view packID);
};

// The manifest in the core resource bundle's "ModelManifests/<packID>.json". Throws
// BuiltinManifestError, naming that file, when it is missing or cannot be decoded.
ModelPackageManifest builtinManifest(std::string_view packID);

// One to three bases, in this order: the user's "vorn.modelBaseURL" from `defaults` (when
// it is a text that parses as an absolute URL), the hosting service (auto, hf), the mirror
// (auto, mirror); each with the pack name and then the version appended as path segments.
std::vector<std::string> candidateBases(DownloadSource source, std::string_view packName, std::string_view version,
                                        const UserDefaults& defaults);

// The entry timed by the ranking: the smallest of at least 262144 bytes, else the largest;
// the first in manifest order among equal sizes; none for an empty manifest.
std::optional<std::string> probeFile(const ModelPackageManifest& manifest);

// `bases` reordered fastest first: every base fetches the probe file's first 262144 bytes
// ("Range: bytes=0-262143", 6 s idle limit) at once, timed on the continuous clock from
// just before the request to the body's end (the body counted and dropped as it arrives).
// A 2xx reply ranks by its time (equal times in the order they finished); any other
// status, a reply that is not HTTP, a failure or a cancellation ranks after every timed
// base, in input order. Cancelling the calling task fails the probes still running.
std::vector<std::string> rankBySpeed(const std::vector<std::string>& bases, const std::string& probeFile,
                                     HTTPSession& session);

// The candidates, ranked when there is more than one and the manifest has a probe file.
std::vector<std::string> rankedBases(DownloadSource source, const ModelPackageManifest& manifest,
                                     const UserDefaults& defaults, HTTPSession& session);

namespace testing {
// Called on the probe's thread once each probe has its result: the base's position in the
// input and its time (none: failed). Tests only, to step a FakeClock between probes.
using ProbeObserver = std::function<void(std::size_t index, std::optional<std::chrono::nanoseconds> elapsed)>;

class ScopedProbeObserver {
 public:
  explicit ScopedProbeObserver(ProbeObserver observer);
  ~ScopedProbeObserver();
  ScopedProbeObserver(const ScopedProbeObserver&) = delete;
  ScopedProbeObserver& operator=(const ScopedProbeObserver&) = delete;

 private:
  ProbeObserver observer_;
  const ProbeObserver* previous_;
};
}  // namespace testing

}  // namespace vorn::ModelCatalog
