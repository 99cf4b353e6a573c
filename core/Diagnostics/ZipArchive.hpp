#pragma once
// Writes a list of named byte blobs, or of open files read as they are written, as one ZIP
// archive, streamed into a file or built in memory. It writes only what every reader needs: per entry a local header and its data
// (deflated when that makes it smaller, else stored), then the central directory and the
// end record. Names are UTF-8 (flag bit 11 on every entry), each entry a regular file
// with mode rw-r--r-- made on UNIX. No ZIP64, data descriptors, extra fields, comments or
// encryption, so an archive that would need them (more than 65535 entries, a name over
// 65535 bytes, a size or an offset past 32 bits) fails with writeFailed before any field
// would wrap; nothing wrapped is ever written.
//
// Synchronous, on the caller's thread; calls on different destinations may run at once.
// Times are written in the time zone in force (the one dates are formatted in).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Infra/Date.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn::ZipArchive {

struct Entry {
  // The name inside the archive, folders separated by "/", written byte for byte: no
  // normalisation, no separator conversion, no check ("", "/x" and "a/../b" included).
  std::string path;
  // The uncompressed content.
  std::string data;
  // Written as the entry's DOS date and time (two-second steps, years 1980 to 2107).
  Date modified;
  // When set, the content is this file's, from where it stands to its end as it is read
  // while the archive is written, and `data` is ignored: a large file never sits in memory
  // whole. Its header is written first and completed once its data is in. A read error
  // ends the archive with the file's filesystem_error.
  std::shared_ptr<ReadableFile> file{};

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Carries no user-facing text: the caller decides what a user sees.
class Failure : public std::runtime_error {
 public:
  // The destination file could not be created; `name` is its last path component.
  struct cannotCreateFile {
    std::string name;
    friend bool operator==(const cannotCreateFile&, const cannotCreateFile&) = default;
  };
  // A write of the destination failed, or the archive would exceed the format's limits.
  struct writeFailed {
    friend bool operator==(const writeFailed&, const writeFailed&) = default;
  };
  using Case = std::variant<cannotCreateFile, writeFailed>;

  explicit Failure(Case error);

  const Case& error() const { return error_; }
  friend bool operator==(const Failure& a, const Failure& b) { return a.error_ == b.error_; }

 private:
  Case error_;
};

// Writes the archive of `entries` to the file `to`, through FileIO::current(): creates
// the missing folders above it (under the user's umask), replaces a file or symbolic link
// already there (a folder there is left whole and fails with EISDIR), creates the file
// anew, readable by the user alone, and streams the archive into it with one write per
// header, payload, directory and end record.
// Throws std::filesystem::filesystem_error when the folders cannot be made or the old
// file removed, Failure::cannotCreateFile when the file cannot be created and
// Failure::writeFailed when a write fails or a limit is passed; what was written up to
// then stays on disk for the caller to remove.
void write(const std::vector<Entry>& entries, const std::filesystem::path& to);

// The same archive as write() would put in a file (in the same time zone), in memory.
// Throws Failure::writeFailed only when a limit is passed.
std::string encode(const std::vector<Entry>& entries);

namespace detail {

// Where emit() puts the archive: bytes are appended; only an entry read from a file goes
// back, to complete its header or to store what did not compress.
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  // The number of bytes appended so far.
  virtual std::uint64_t offset() const = 0;
  // Appends all of `bytes` or throws Failure::writeFailed.
  virtual void append(std::string_view bytes) = 0;
  // Overwrites bytes already appended at `offset`, or throws Failure::writeFailed (which a
  // sink that cannot go back does).
  virtual void overwrite(std::uint64_t offset, std::string_view bytes);
  // Drops what was appended from `offset` on, or throws Failure::writeFailed.
  virtual void cut(std::uint64_t offset);
};

struct DosTimestamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  friend bool operator==(const DosTimestamp&, const DosTimestamp&) = default;
};

// The DOS time and date of `instant` in the time zone in force. Only the year is held to
// 1980...2107; month, day and time stay as they are, seconds halved downwards.
DosTimestamp dosTimestamp(Date instant);

// Appends the whole archive of `entries` to `sink`; the first failure ends it.
void emit(const std::vector<Entry>& entries, ZipSink& sink);

}  // namespace detail

}  // namespace vorn::ZipArchive
