#include <atomic>

#include "Platform/Workspace.hpp"

namespace vorn {

namespace {

// Desktop Linux installs applications as packages, not as bundles with an identifier,
// so no application is ever found by one.
class LinuxWorkspace final : public Workspace {
 public:
  std::optional<std::filesystem::path> urlForApplication(const std::string&) const override {
    return std::nullopt;
  }
  void open(const std::string&) const override {}
};

std::atomic<const Workspace*> currentWorkspace{nullptr};

}  // namespace

const Workspace& Workspace::system() {
  static const LinuxWorkspace instance;
  return instance;
}

const Workspace& Workspace::current() {
  const Workspace* workspace = currentWorkspace.load(std::memory_order_acquire);
  return workspace ? *workspace : system();
}

void Workspace::setCurrent(const Workspace* workspace) {
  currentWorkspace.store(workspace, std::memory_order_release);
}

ScopedWorkspace::ScopedWorkspace(const Workspace& workspace) : previous_(&Workspace::current()) {
  Workspace::setCurrent(&workspace);
}

ScopedWorkspace::~ScopedWorkspace() {
  Workspace::setCurrent(previous_ == &Workspace::system() ? nullptr : previous_);
}

}  // namespace vorn
