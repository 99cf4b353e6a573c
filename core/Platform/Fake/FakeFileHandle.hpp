#pragma once
// An in-memory FileHandle for tests: reads come from `input` in chunks of at most
// `chunkSize` bytes; writes are appended to `written`, each write also recorded whole in
// `writes`, until `failWrites` is set, after which every write fails and records nothing.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/FileHandle.hpp"

namespace vorn {

class FakeFileHandle final : public FileHandle {
 public:
  std::string input;
  std::size_t chunkSize = 4096;
  std::string written;
  std::vector<std::string> writes;
  bool failWrites = false;

  explicit FakeFileHandle(std::string in = {}) : input(std::move(in)) {}

  std::ptrdiff_t read(char* buffer, std::size_t capacity) override {
    std::size_t n = std::min({capacity, chunkSize, input.size() - position_});
    std::memcpy(buffer, input.data() + position_, n);
    position_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

  bool write(std::string_view bytes) override {
    if (failWrites) return false;
    written.append(bytes);
    writes.emplace_back(bytes);
    return true;
  }

 private:
  std::size_t position_ = 0;
};

}  // namespace vorn
