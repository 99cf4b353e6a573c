/*
 * Lists the folders directly under the models root, describes each from its manifest and its size
 * on disk, and returns the descriptions sorted by name. Trouble with one pack or one entry stays
 * local to it, so the rest are still reported.
 */
#include "Diagnostics/ModelPackInventory.hpp"

#include <algorithm>
#include <system_error>

#include "Infra/Storage/StorageStats.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn::ModelPackInventory {

namespace fs = std::filesystem;

namespace {

DiagnosticsSnapshot::ModelPackInfo describe(const fs::path& folder) {
  DiagnosticsSnapshot::ModelPackInfo pack;
  try {
    const ModelPackageManifest manifest = decodeJSON<ModelPackageManifest>(readFile(folder / "manifest.json", kOwnFileReadLimit));
    pack.name = manifest.name;
    pack.version = manifest.version;
    pack.files = static_cast<std::int64_t>(manifest.files.size());
  } catch (const std::exception&) {
    // Missing, unreadable or damaged: the pack is still listed, under its folder's name.
    pack.name = folder.filename().string();
    pack.version = "unknown";
    pack.files = 0;
  }
  // Measured outside the try block, so a pack with a damaged manifest still reports its size.
  pack.bytesOnDisk = StorageStats::size(folder);
  return pack;
}

}  // namespace

std::vector<DiagnosticsSnapshot::ModelPackInfo> installed(const fs::path& modelsRoot) {
  std::vector<DiagnosticsSnapshot::ModelPackInfo> packs;
  std::error_code error;
  fs::directory_iterator listing(modelsRoot, error);
  if (error) return packs;
  // A failed step ends the loop and keeps the packs found so far.
  for (; !error && listing != fs::directory_iterator{}; listing.increment(error)) {
    // The entry itself, not what a link points to.
    std::error_code statusError;
    // The separate error code lets one unreadable entry be skipped without ending the listing.
    const fs::file_status status = listing->symlink_status(statusError);
    if (statusError || !fs::is_directory(status)) continue;
    packs.push_back(describe(listing->path()));
  }

  struct Keyed {
    std::string key;  // NFC, whose UTF-8 bytes order as its code points
    std::size_t index;
  };
  std::vector<Keyed> order;
  order.reserve(packs.size());
  for (std::size_t i = 0; i < packs.size(); ++i) {
    // ASCII text is already in NFC, so it skips the conversion.
    order.push_back({Unicode::isASCII(packs[i].name) ? packs[i].name : Unicode::nfc(packs[i].name), i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<DiagnosticsSnapshot::ModelPackInfo> sorted;
  sorted.reserve(packs.size());
  // Each index occurs once in `order`, so no pack is moved from twice.
  for (const Keyed& keyed : order) sorted.push_back(std::move(packs[keyed.index]));
  return sorted;
}

}  // namespace vorn::ModelPackInventory
