#pragma once
// Where the running program's own files are (its executable, the folder that holds it,
// and its resource folder when it has one) and what it says of itself (its identifier
// and information dictionary). Resources the core ships beside the program
// (the core resource bundle) are searched from here. Code reads it through
// MainBundle::current(), which tests replace with a FakeMainBundle (see ScopedMainBundle).
// Safe to call from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn {

class MainBundle {
 public:
  virtual ~MainBundle() = default;

  // The bundle's own folder. A plain executable has no bundle around it: its folder is
  // the one that holds the executable. Empty when the executable cannot be found.
  virtual std::filesystem::path bundlePath() const = 0;
  // The bundle's resource folder; none when it has none. On Linux, a program installed in
  // <prefix>/bin has <prefix>/share/vorn; one run from the build tree has none.
  virtual std::optional<std::filesystem::path> resourcePath() const = 0;
  // The absolute path of the running executable; empty when it cannot be found.
  virtual std::filesystem::path executablePath() const = 0;

  // The bundle's identifier; none for a plain executable, which every Linux program is.
  virtual std::optional<std::string> bundleIdentifier() const = 0;
  // The bundle's information dictionary (a JSON object of named entries); none when it has
  // none. A Linux program's holds "CFBundleShortVersionString", its version (the CMake
  // project version), and "CFBundleVersion", the build number set when the build was
  // configured (VORN_BUILD_NUMBER).
  virtual std::optional<nlohmann::json> infoDictionary() const = 0;

  // The instance in force: the running program unless a test has put a fake in place.
  static const MainBundle& current();
  // The running program, as ProcessInfo::system() locates its executable.
  static const MainBundle& system();

 private:
  friend class ScopedMainBundle;
  static void setCurrent(const MainBundle* bundle);
};

// Puts a MainBundle in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read MainBundle::current().
class ScopedMainBundle {
 public:
  explicit ScopedMainBundle(const MainBundle& bundle);
  ~ScopedMainBundle();
  ScopedMainBundle(const ScopedMainBundle&) = delete;
  ScopedMainBundle& operator=(const ScopedMainBundle&) = delete;

 private:
  const MainBundle* previous_;
};

}  // namespace vorn
