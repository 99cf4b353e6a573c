#pragma once
// A MainBundle for tests: every location and fact is a plain field to set, locations
// typically to folders of a temporary fixture. No identifier and no information
// dictionary unless set.

#include "Platform/MainBundle.hpp"

namespace vorn {

class FakeMainBundle final : public MainBundle {
 public:
  std::filesystem::path bundle;
  std::optional<std::filesystem::path> resources;
  std::filesystem::path executable;
  std::optional<std::string> identifier;
  std::optional<nlohmann::json> info;

  // A plain executable at `path`: the bundle is its folder and there is no resource folder.
  static FakeMainBundle plainExecutable(const std::filesystem::path& path) {
    FakeMainBundle fake;
    fake.executable = path;
    fake.bundle = path.parent_path();
    return fake;
  }

  std::filesystem::path bundlePath() const override { return bundle; }
  std::optional<std::filesystem::path> resourcePath() const override { return resources; }
  std::filesystem::path executablePath() const override { return executable; }
  std::optional<std::string> bundleIdentifier() const override { return identifier; }
  std::optional<nlohmann::json> infoDictionary() const override { return info; }
};

}  // namespace vorn
