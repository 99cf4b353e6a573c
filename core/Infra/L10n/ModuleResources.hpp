#pragma once
// The core resource bundle "Vorn_VornCore.bundle", which holds the string tables of every
// user-facing text of the core. It ships beside the program that links the core, and is
// found once per process:
//
//   1. in the main bundle's resource folder, when there is one;
//   2. in the "Resources" folder one level above the executable's folder
//      (an executable in ".../Contents/MacOS" finds ".../Contents/Resources");
//   3. in the main bundle's own folder: for a plain executable, right beside it.
//
// The first place that holds a bundle which can be opened wins, and the result is kept
// for the life of the process, even should a bundle appear or vanish afterwards.
// When none of the three holds one, the process carries on without it: the failure is
// logged once and every key then shows its own English text.

#include <filesystem>
#include <memory>
#include <string_view>

#include "Infra/L10n/ResourceBundle.hpp"
#include "Platform/MainBundle.hpp"

namespace vorn {

inline constexpr std::string_view kCoreResourceBundleName = "Vorn_VornCore.bundle";

// The outcome of one search of the three places.
struct ResourceBundleSearch {
  // The bundle found; null when none of the places held one.
  std::shared_ptr<const ResourceBundle> bundle;
  // The last place looked at: the bundle's path when found, else the path of place 3.
  std::filesystem::path lastTried;
};

// Searches the three places around `main` for the bundle called `name`. Does not cache.
ResourceBundleSearch locateResourceBundle(const MainBundle& main,
                                          std::string_view name = kCoreResourceBundleName);

// One search around `main` as moduleResources() makes it on first use: when no bundle
// is found, logs the fault event "l10n.bundleMissing" with the path tried last.
std::shared_ptr<const ResourceBundle> loadModuleResources(const MainBundle& main);

// The core resource bundle of this process: searched around MainBundle::current() on the
// first call from any thread (the other callers wait for it), then kept. Null when it
// could not be found. A ScopedModuleResources in force takes precedence.
std::shared_ptr<const ResourceBundle> moduleResources();

// Puts `bundle` in force as the core resource bundle for its lifetime (null: act as if
// none was found), restoring the previous one after. Tests only; not for use while other
// threads look texts up.
class ScopedModuleResources {
 public:
  explicit ScopedModuleResources(std::shared_ptr<const ResourceBundle> bundle);
  ~ScopedModuleResources();
  ScopedModuleResources(const ScopedModuleResources&) = delete;
  ScopedModuleResources& operator=(const ScopedModuleResources&) = delete;

  const std::shared_ptr<const ResourceBundle>& bundle() const { return bundle_; }

 private:
  std::shared_ptr<const ResourceBundle> bundle_;
  const ScopedModuleResources* previous_;
};

}  // namespace vorn
