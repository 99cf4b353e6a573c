#pragma once
// A FileSizes for tests: folders and entries are plain maps, so sizes the real file
// system never yields (an unknown allocation, an unreadable entry) can be shown.

#include <map>
#include <vector>

#include "Platform/FileSizes.hpp"

namespace vorn {

class FakeFileSizes final : public FileSizes {
 public:
  // The entries below each walkable folder.
  std::map<std::filesystem::path, std::vector<EntrySizes>> folders;
  // The sizes of single entries; a path missing here is missing.
  std::map<std::filesystem::path, EntrySizes> entries;

  bool forEachEntry(const std::filesystem::path& folder,
                    const std::function<void(const EntrySizes&)>& visit) const override {
    auto found = folders.find(folder);
    if (found == folders.end()) return false;
    for (const EntrySizes& entry : found->second) visit(entry);
    return true;
  }

  std::optional<EntrySizes> sizes(const std::filesystem::path& path) const override {
    auto found = entries.find(path);
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace vorn
