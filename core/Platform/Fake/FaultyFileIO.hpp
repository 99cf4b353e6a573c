#pragma once
// A FileIO for tests that works on the real file system (a test's temporary folder) and
// fails on purpose: the Nth open, write, sync, rename or removal throws the error a full
// or failing disk would give, so a test can show what survives it. Opens for reading
// (every ReadableFile, hence every readFile) count too and fail with `failReadAt`, as
// when descriptors run out (EMFILE) or the disk reports an I/O error. Looks at a file's
// status (FileIO::lookingAt) count and fail with `failStatAt`.
//
//   FaultyFileIO io;
//   io.failWriteAt = 3;            // the third write fails...
//   io.shortWriteBytes = 100;      // ...after writing its first 100 bytes
//   io.failingFromThenOn = true;   // and every later write fails too (the disk stays full)
//   ScopedFileIO scoped(io);
//
// `corruptWriteAt` stands for a disk that silently corrupts: the Nth write lands with one
// bit of its middle byte flipped and reports success.
//
// Counts are 1-based and cover every call of that kind since the last reset(); 0 never
// fails. Syncs are flush(), fullSync() and syncFolder() (a rename's own folder sync is
// part of the rename). Removals are remove(), removeBelow() and removeTree(); opens and
// renames count their ...Below forms too. Copies count their open and
// their writes. `capacity`, when set, is what availableCapacity() answers; with
// `capacityUnreadable` it throws as for a volume that cannot be asked. With `readsOf`
// set, only opens for reading of that one file count (and fail). Safe to use
// from any thread; set the faults before the work starts or between its steps.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/FileIO.hpp"

namespace vorn {

class FaultyFileIO final : public FileIO {
 public:
  int failOpenAt = 0;
  int failWriteAt = 0;
  int failSyncAt = 0;
  int failRenameAt = 0;
  int failRemoveAt = 0;
  int failReadAt = 0;
  int failStatAt = 0;
  // Once a kind of call has failed, every later call of that kind fails too.
  bool failingFromThenOn = false;
  // The error of every injected failure.
  int error = ENOSPC;
  // A failing write first writes this many of its bytes (at most all but one).
  std::size_t shortWriteBytes = 0;
  int corruptWriteAt = 0;
  std::optional<std::uint64_t> capacity;
  bool capacityUnreadable = false;
  std::optional<std::filesystem::path> readsOf;

  int opens() const { return count(opens_); }
  int writes() const { return count(writes_); }
  int syncs() const { return count(syncs_); }
  int renames() const { return count(renames_); }
  int removes() const { return count(removes_); }
  int reads() const { return count(reads_); }
  int stats() const { return count(stats_); }
  // The paths renamed to, in order.
  std::vector<std::filesystem::path> renamedTo() const {
    std::lock_guard lock(mutex_);
    return renamedTo_;
  }

  // Clears every fault and count.
  void reset() {
    std::lock_guard lock(mutex_);
    failOpenAt = failWriteAt = failSyncAt = failRenameAt = failRemoveAt = failReadAt = failStatAt = corruptWriteAt = 0;
    failingFromThenOn = false;
    error = ENOSPC;
    shortWriteBytes = 0;
    capacity.reset();
    capacityUnreadable = false;
    readsOf.reset();
    opens_ = writes_ = syncs_ = renames_ = removes_ = reads_ = stats_ = 0;
    renamedTo_.clear();
  }

  std::unique_ptr<WritableFile> open(const std::filesystem::path& file, Open how,
                                     mode_t permissions = kPrivateFileMode) override {
    check(opens_, failOpenAt, "cannot open file", file);
    return std::make_unique<File>(*this, FileIO::system().open(file, how, permissions));
  }

  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    check(renames_, failRenameAt, "cannot rename file", from);
    FileIO::system().rename(from, to);
    std::lock_guard lock(mutex_);
    renamedTo_.push_back(to);
  }

  void syncFolder(const std::filesystem::path& folder) override {
    check(syncs_, failSyncAt, "cannot sync folder", folder);
    FileIO::system().syncFolder(folder);
  }

  void remove(const std::filesystem::path& path) override {
    check(removes_, failRemoveAt, "cannot remove", path);
    FileIO::system().remove(path);
  }

  void removeTree(const std::filesystem::path& path) override {
    check(removes_, failRemoveAt, "cannot remove folder", path);
    FileIO::system().removeTree(path);
  }

  void copy(const std::filesystem::path& from, const std::filesystem::path& to,
            std::optional<mode_t> permissions = std::nullopt) override {
    copyThrough(*this, from, to, permissions);
  }

  void move(const std::filesystem::path& from, const std::filesystem::path& to) override {
    check(renames_, failRenameAt, "cannot move", from);
    FileIO::system().move(from, to);
  }

  void createDirectories(const std::filesystem::path& folder, mode_t permissions = kPrivateFolderMode) override {
    FileIO::system().createDirectories(folder, permissions);
  }

  // Through this object's own open, writes, sync and rename, so each can fail.
  void replaceAtomically(const std::filesystem::path& file, std::string_view bytes,
                         mode_t permissions = kPrivateFileMode) override {
    std::filesystem::path temporary = file.parent_path() / ("." + file.filename().string() + ".faulty-tmp");
    auto output = open(temporary, Open::truncate, permissions);
    try {
      output->write(bytes);
      output->fullSync();
      output->close();
      rename(temporary, file);
    } catch (...) {
      output.reset();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw;
    }
  }

  std::unique_ptr<WritableFile> openBelow(const PathBelow& file, Open how, mode_t permissions = kPrivateFileMode) override {
    check(opens_, failOpenAt, "cannot open file", file.full());
    return std::make_unique<File>(*this, FileIO::system().openBelow(file, how, permissions));
  }

  void createDirectoriesBelow(const PathBelow& folder, mode_t permissions = kPrivateFolderMode) override {
    FileIO::system().createDirectoriesBelow(folder, permissions);
  }

  void removeBelow(const PathBelow& path) override {
    check(removes_, failRemoveAt, "cannot remove", path.full());
    FileIO::system().removeBelow(path);
  }

  void renameBelow(const PathBelow& from, const PathBelow& to) override {
    check(renames_, failRenameAt, "cannot rename file", from.full());
    FileIO::system().renameBelow(from, to);
    std::lock_guard lock(mutex_);
    renamedTo_.push_back(to.full());
  }

  std::uint64_t availableCapacity(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex_);
      if (capacityUnreadable) {
        throw std::filesystem::filesystem_error("cannot read volume capacity", path,
                                                std::error_code(EIO, std::generic_category()));
      }
      if (capacity) return *capacity;
    }
    return FileIO::system().availableCapacity(path);
  }

  void openingForReading(const std::filesystem::path& file) override {
    {
      std::lock_guard lock(mutex_);
      if (readsOf && file != *readsOf) return;
    }
    check(reads_, failReadAt, "cannot open file", file);
  }

  void lookingAt(const std::filesystem::path& file) override { check(stats_, failStatAt, "cannot look at file", file); }

 private:
  class File final : public WritableFile {
   public:
    File(FaultyFileIO& io, std::unique_ptr<WritableFile> real) : io_(io), real_(std::move(real)) {}

    void write(std::string_view bytes) override {
      const WriteFault fault = io_.writeFault();
      if (fault.keep != kNoFault) {
        real_->write(bytes.substr(0, std::min(fault.keep, bytes.empty() ? 0 : bytes.size() - 1)));
        io_.raise("cannot write file", real_->path());
      }
      if (fault.corrupt) return real_->write(corrupted(bytes));
      real_->write(bytes);
    }
    void writeAt(std::uint64_t offset, std::string_view bytes) override {
      const WriteFault fault = io_.writeFault();
      if (fault.keep != kNoFault) {
        real_->writeAt(offset, bytes.substr(0, std::min(fault.keep, bytes.empty() ? 0 : bytes.size() - 1)));
        io_.raise("cannot write file", real_->path());
      }
      if (fault.corrupt) return real_->writeAt(offset, corrupted(bytes));
      real_->writeAt(offset, bytes);
    }
    void truncate(std::uint64_t size) override { real_->truncate(size); }
    std::uint64_t size() override { return real_->size(); }
    void flush() override {
      io_.check(io_.syncs_, io_.failSyncAt, "cannot flush file", real_->path());
      real_->flush();
    }
    void fullSync() override {
      io_.check(io_.syncs_, io_.failSyncAt, "cannot sync file", real_->path());
      real_->fullSync();
    }
    void close() override { real_->close(); }
    const std::filesystem::path& path() const override { return real_->path(); }

   private:
    FaultyFileIO& io_;
    std::unique_ptr<WritableFile> real_;
  };

  static constexpr std::size_t kNoFault = static_cast<std::size_t>(-1);

  int count(const int& counter) const {
    std::lock_guard lock(mutex_);
    return counter;
  }

  bool shouldFailLocked(int& counter, const int& failAt) {
    ++counter;
    return failAt > 0 && (counter == failAt || (failingFromThenOn && counter > failAt));
  }

  void check(int& counter, const int& failAt, const char* step, const std::filesystem::path& path) {
    bool failing;
    {
      std::lock_guard lock(mutex_);
      failing = shouldFailLocked(counter, failAt);
    }
    if (failing) raise(step, path);
  }

  // What happens to one write: the number of bytes a failing write keeps (kNoFault when it
  // does not fail), and whether it lands corrupted.
  struct WriteFault {
    std::size_t keep = kNoFault;
    bool corrupt = false;
  };
  WriteFault writeFault() {
    std::lock_guard lock(mutex_);
    WriteFault fault;
    if (shouldFailLocked(writes_, failWriteAt)) fault.keep = shortWriteBytes;
    fault.corrupt = corruptWriteAt > 0 && writes_ == corruptWriteAt;
    return fault;
  }

  static std::string corrupted(std::string_view bytes) {
    std::string changed(bytes);
    if (!changed.empty()) changed[changed.size() / 2] ^= 0x01;
    return changed;
  }

  [[noreturn]] void raise(const char* step, const std::filesystem::path& path) {
    int code;
    {
      std::lock_guard lock(mutex_);
      code = error;
    }
    throw std::filesystem::filesystem_error(step, path, std::error_code(code, std::generic_category()));
  }

  mutable std::mutex mutex_;
  int opens_ = 0;
  int writes_ = 0;
  int syncs_ = 0;
  int renames_ = 0;
  int removes_ = 0;
  int reads_ = 0;
  int stats_ = 0;
  std::vector<std::filesystem::path> renamedTo_;
};

}  // namespace vorn
