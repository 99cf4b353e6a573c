#pragma once
// An in-memory Workspace for tests: the installed applications are a plain map from
// bundle identifier to location.

#include <map>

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
};

}  // namespace vorn
