#include "Infra/Logging/RollingFileLogSink.hpp"

#include <algorithm>
#include <system_error>

namespace vorn {

RollingFileLogSink::RollingFileLogSink(std::filesystem::path directory, std::int64_t maxBytes)
    : directory_(std::move(directory)), maxBytes_(std::max(maxBytes, minimumMaxBytes)) {}

RollingFileLogSink::~RollingFileLogSink() {
  std::lock_guard guard(lock_);
  closeLocked();
}

std::filesystem::path RollingFileLogSink::currentURL() const { return directory_ / currentFileName; }

std::filesystem::path RollingFileLogSink::rotatedURL() const { return directory_ / rotatedFileName; }

bool RollingFileLogSink::isDegraded() const {
  std::lock_guard guard(lock_);
  return degraded_;
}

void RollingFileLogSink::write(const LogEvent& event) { writeLine(event.jsonLine()); }

void RollingFileLogSink::writeLine(std::string_view jsonLine) {
  std::string line;
  line.reserve(jsonLine.size() + 1);
  line.append(jsonLine);
  line.push_back('\n');
  const auto length = static_cast<std::int64_t>(line.size());

  std::lock_guard guard(lock_);
  if (degraded_) return;
  std::FILE* file = openLocked();
  if (!file) return;
  // An empty file takes any line whole, so a line longer than the limit is never split
  // and never lost; the next line then rotates.
  if (bytesWritten_ > 0 && bytesWritten_ + length > maxBytes_) {
    rotateLocked();
    file = openLocked();
    if (!file) return;
  }
  appendLocked(file, line);
}

void RollingFileLogSink::close() {
  std::lock_guard guard(lock_);
  closeLocked();
}

void RollingFileLogSink::purge() {
  std::lock_guard guard(lock_);
  closeLocked();
  std::error_code ignored;
  std::filesystem::remove(currentURL(), ignored);
  std::filesystem::remove(rotatedURL(), ignored);
  degraded_ = false;
}

std::int64_t RollingFileLogSink::sizeOnDisk() const {
  std::int64_t total = 0;
  for (const auto& file : {currentURL(), rotatedURL()}) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::FILE* RollingFileLogSink::openLocked() {
  if (handle_) return handle_;
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  if (error || !std::filesystem::is_directory(directory_, error)) {
    degraded_ = true;
    return nullptr;
  }
  // Append mode creates a missing file; "e" keeps the descriptor out of child processes.
  std::FILE* file = std::fopen(currentURL().c_str(), "abe");
  if (!file) {
    degraded_ = true;
    return nullptr;
  }
  // Unbuffered: each line goes to the file in the write that appends it.
  std::setvbuf(file, nullptr, _IONBF, 0);
  long end = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  bytesWritten_ = end > 0 ? end : 0;
  handle_ = file;
  return handle_;
}

void RollingFileLogSink::appendLocked(std::FILE* file, std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    degraded_ = true;
    closeLocked();
    return;
  }
  bytesWritten_ += static_cast<std::int64_t>(bytes.size());
}

void RollingFileLogSink::rotateLocked() {
  closeLocked();
  std::error_code ignored;
  std::filesystem::remove(rotatedURL(), ignored);
  std::error_code moveError;
  std::filesystem::rename(currentURL(), rotatedURL(), moveError);
  // A current file that cannot become the previous one is dropped, so that the next
  // line starts a fresh file instead of growing this one past the limit.
  if (moveError) std::filesystem::remove(currentURL(), ignored);
}

void RollingFileLogSink::closeLocked() {
  if (handle_) std::fclose(handle_);
  handle_ = nullptr;
  bytesWritten_ = 0;
}

}  // namespace vorn
