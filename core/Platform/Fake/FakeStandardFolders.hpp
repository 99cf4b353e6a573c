#pragma once
// StandardFolders for tests: the base folders are plain fields, typically set to folders
// of a temporary fixture.

#include "Platform/StandardFolders.hpp"

namespace vorn {

class FakeStandardFolders final : public StandardFolders {
 public:
  std::filesystem::path data = "/home/fake/.local/share";
  std::filesystem::path config = "/home/fake/.config";
  std::filesystem::path state = "/home/fake/.local/state";
  std::filesystem::path cache = "/home/fake/.cache";

  // All four under one folder, as a test's own home: <root>/share, config, state, cache.
  static FakeStandardFolders under(const std::filesystem::path& root) {
    FakeStandardFolders folders;
    folders.data = root / "share";
    folders.config = root / "config";
    folders.state = root / "state";
    folders.cache = root / "cache";
    return folders;
  }

  std::filesystem::path dataHome() const override { return data; }
  std::filesystem::path configHome() const override { return config; }
  std::filesystem::path stateHome() const override { return state; }
  std::filesystem::path cacheHome() const override { return cache; }
};

}  // namespace vorn
