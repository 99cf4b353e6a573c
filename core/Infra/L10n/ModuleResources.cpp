/*
 * Finds the resource bundle and hands it out to the process. locateResourceBundle tries several
 * places in order, loadModuleResources logs a fault when none opens, and moduleResources keeps
 * that first outcome unless a ScopedModuleResources is in force.
 */
#include "Infra/L10n/ModuleResources.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include "Infra/Logging/VornLog.hpp"

namespace vorn {

namespace {

// The override in force, or null. Nested overrides form a chain through previous_.
std::atomic<const ScopedModuleResources*> scopedResources{nullptr};

}  // namespace

ResourceBundleSearch locateResourceBundle(const MainBundle& main, std::string_view name) {
  std::vector<std::filesystem::path> places;
  if (std::optional<std::filesystem::path> resources = main.resourcePath()) places.push_back(*resources / name);
  std::filesystem::path executable = main.executablePath();
  // For an executable /app/bin/tool this is /app/Resources/<name>.
  if (!executable.empty()) places.push_back(executable.parent_path().parent_path() / "Resources" / name);
  // Added unconditionally, so `places` is never empty and places.back() below is valid.
  places.push_back(main.bundlePath() / name);

  for (const std::filesystem::path& place : places) {
    if (auto bundle = ResourceBundle::open(place)) return {std::move(bundle), place};
  }
  return {nullptr, places.back()};
}

std::shared_ptr<const ResourceBundle> loadModuleResources(const MainBundle& main) {
  ResourceBundleSearch search = locateResourceBundle(main);
  if (!search.bundle) {
    // Without its string tables the core still works: every key is its own English
    // text. Ending the process here would take a running server down mid-session.
    VornLog::ui.fault("l10n.bundleMissing", {{"path", LogValue::path(search.lastTried)}});
  }
  return search.bundle;
}

std::shared_ptr<const ResourceBundle> moduleResources() {
  if (const ScopedModuleResources* scoped = scopedResources.load(std::memory_order_acquire)) return scoped->bundle();
  // Initialized once, even with several threads calling; a null result is kept as well, so the
  // search is not repeated.
  static const std::shared_ptr<const ResourceBundle> found = loadModuleResources(MainBundle::current());
  return found;
}

ScopedModuleResources::ScopedModuleResources(std::shared_ptr<const ResourceBundle> bundle)
    : bundle_(std::move(bundle)), previous_(scopedResources.load(std::memory_order_acquire)) {
  scopedResources.store(this, std::memory_order_release);
}

// Overrides must end in reverse order of creation, or the pointer would return to one that is
// already gone.
ScopedModuleResources::~ScopedModuleResources() { scopedResources.store(previous_, std::memory_order_release); }

}  // namespace vorn
