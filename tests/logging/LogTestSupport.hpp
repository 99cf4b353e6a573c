#pragma once
// Fixtures shared by the logging tests: a temporary folder, a capture of the process's
// standard output and standard error, and reading a log file as lines.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

// The lines of a file without their line feeds; a last line without one is kept too.
inline std::vector<std::string> readLines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::string content = readFile(file);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Sends file descriptors 1 and 2 into files for its lifetime; output() and error() give
// what was written so far.
class StandardStreamCapture {
 public:
  explicit StandardStreamCapture(const std::filesystem::path& folder)
      : outFile_(folder / "captured-stdout"), errFile_(folder / "captured-stderr") {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
  }
  ~StandardStreamCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
  }
  StandardStreamCapture(const StandardStreamCapture&) = delete;
  StandardStreamCapture& operator=(const StandardStreamCapture&) = delete;

  std::string output() const {
    std::fflush(stdout);
    return readFile(outFile_);
  }
  std::string error() const {
    std::fflush(stderr);
    return readFile(errFile_);
  }

 private:
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace vorn::testing
