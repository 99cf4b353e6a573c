#pragma once
// An in-memory Workspace for tests: the installed applications are a plain map from
// bundle identifier to location; the URLs opened are recorded in order.

#include <map>
#include <mutex>
#include <vector>

#include "Platform/Workspace.hpp"

namespace vorn {

class FakeWorkspace final : public Workspace {
 public:
  std::map<std::string, std::filesystem::path> applications;

  std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) const override {
    auto found = applications.find(bundleIdentifier);
    if (found == applications.end()) return std::nullopt;
    return found->second;
  }

  void open(const std::string& url) const override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> opened_;
};

}  // namespace vorn
