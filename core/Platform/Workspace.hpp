#pragma once
// The desktop's registry of installed applications, asked by bundle identifier, and its
// opener of URLs (a settings pane, a web page). Linux has no such registry, so there the
// lookup finds nothing; the URLs the core opens name panes of the system settings of
// another platform, so opening is a no-op there. Code reaches it through
// Workspace::current(), which tests replace with a FakeWorkspace (see ScopedWorkspace).
// Safe to call from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // Where the application with this bundle identifier is installed; none when no such
  // application is known.
  virtual std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) const = 0;
  // Opens `url` with the application that handles it. Returns at once; nothing is reported.
  virtual void open(const std::string& url) const = 0;

  // The instance in force: the system's unless a test has put a fake in place.
  static const Workspace& current();
  static const Workspace& system();

 private:
  friend class ScopedWorkspace;
  static void setCurrent(const Workspace* workspace);
};

// Puts a Workspace in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read Workspace::current().
class ScopedWorkspace {
 public:
  explicit ScopedWorkspace(const Workspace& workspace);
  ~ScopedWorkspace();
  ScopedWorkspace(const ScopedWorkspace&) = delete;
  ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;

 private:
  const Workspace* previous_;
};

}  // namespace vorn
