#include "Infra/Logging/RollingFileLogSink.hpp"

#include <algorithm>
#include <system_error>

#include "Platform/FileSystem.hpp"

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
  WritableFile* file = openLocked();
  if (!file) return;
  // An empty file takes any line whole, so a line longer than the limit is never split
  // and never lost; the next line then rotates.
  if (bytesWritten_ > 0 && bytesWritten_ + length > maxBytes_) {
    rotateLocked();
    file = openLocked();
    if (!file) return;
  }
  appendLocked(*file, line);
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

WritableFile* RollingFileLogSink::openLocked() {
  if (handle_) return handle_.get();
  // Through the real file layer, never a test's faulty one: the log must not take the
  // faults a test injects into the writes it is about. The layer refuses a FIFO or a
  // device in the file's place instead of waiting on it, and each write goes to the file
  // whole, unbuffered. The folder and the files are the user's alone; a folder an
  // earlier build left open to others is closed to them here, before a line goes in.
  try {
    FileIO::system().createDirectories(directory_);
  } catch (const std::exception&) {
    degraded_ = true;
    return nullptr;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(directory_, error)) {
    degraded_ = true;
    return nullptr;
  }
  makePrivate(directory_);
  try {
    handle_ = FileIO::system().open(currentURL(), FileIO::Open::appendOrCreate);
    bytesWritten_ = static_cast<std::int64_t>(handle_->size());
  } catch (const std::exception&) {
    handle_.reset();
    degraded_ = true;
    return nullptr;
  }
  return handle_.get();
}

void RollingFileLogSink::appendLocked(WritableFile& file, std::string_view bytes) {
  try {
    file.write(bytes);
  } catch (const std::exception&) {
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
  if (handle_) {
    try {
      handle_->close();
    } catch (const std::exception&) {
    }
  }
  handle_.reset();
  bytesWritten_ = 0;
}

}  // namespace vorn
