#pragma once
// StandardFolders for tests: both folders are plain fields, typically set to folders of a
// temporary fixture.

#include "Platform/StandardFolders.hpp"

namespace vorn {

class FakeStandardFolders final : public StandardFolders {
 public:
  std::filesystem::path applicationSupport = "/home/fake/.local/share";
  std::filesystem::path library = "/home/fake/.local/state";

  std::filesystem::path applicationSupportDirectory() const override { return applicationSupport; }
  std::filesystem::path libraryDirectory() const override { return library; }
};

}  // namespace vorn
