#pragma once
// Fetches one file of a model pack and puts it in place only when it has exactly the
// expected size and SHA-256 digest. Bytes go to "<destination>.partial" beside the
// destination as they arrive (through FileIO::current()); an interrupted or failed
// transfer leaves that file, and the next call for the same destination asks only for the
// rest ("Range: bytes=<size>-"). A digest mismatch discards it, and so does a host that
// sends more than the expected size: its first byte over ends the transfer (the partial
// file never grows past the size) with `truncated`, whose actual size is what was sent.
//
// The destination and its partial file are reached from the pack folder without following
// a link below it (PathBelow): a linked subfolder or a link in a file's place fails the
// download (a file-system error, or `cannotWrite` for the partial file) and nothing is
// written or removed where it points.
//
// What lies on disk is the only state between calls. download() blocks the calling task
// (the body is never held in memory; the digest takes in each piece as it is written, so
// it is ready when the last byte lands; a resume first reads the partial file's own bytes
// into it) and may run for several destinations at once on one downloader. Cancelling the
// calling task ends the transfer at once, also during a stall, with CancellationError.
//
// download() is virtual so that a test can stand in a scripted downloader wherever the
// shared one is passed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>

#include "Platform/HTTPSession.hpp"
#include "Platform/PathBelow.hpp"

namespace vorn {

class ModelDownloader {
 public:
  // what() is the localized description in the locale in force when it is made.
  class DownloadError : public std::runtime_error {
   public:
    struct httpStatus {
      std::int64_t status = 0;
      friend bool operator==(const httpStatus&, const httpStatus&) = default;
    };
    struct truncated {
      std::int64_t expected = 0;
      std::int64_t actual = 0;
      friend bool operator==(const truncated&, const truncated&) = default;
    };
    struct cannotWrite {
      // The partial file's full path.
      std::string path;
      friend bool operator==(const cannotWrite&, const cannotWrite&) = default;
    };
    struct hashMismatch {
      friend bool operator==(const hashMismatch&, const hashMismatch&) = default;
    };
    using Case = std::variant<httpStatus, truncated, cannotWrite, hashMismatch>;

    explicit DownloadError(Case error);
    const Case& error() const { return error_; }
    // "Server returned %lld", "Incomplete download (%lld/%lld bytes) — retry to resume"
    // (actual, then expected), "Can't write to %@", "Checksum failed (SHA-256 mismatch) —
    // file discarded, please retry", in the current locale.
    std::string errorDescription() const;
    friend bool operator==(const DownloadError& a, const DownloadError& b) { return a.error_ == b.error_; }

   private:
    Case error_;
  };

  // Called with the bytes of the partial file so far (the resumed part included) and the
  // expected total, on the transferring thread, once per piece received.
  using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;

  // Every transfer opens its own session of `configuration`.
  explicit ModelDownloader(HTTPSessionConfiguration configuration);
  virtual ~ModelDownloader() = default;

  // Makes `destination` hold exactly `expectedBytes` bytes whose digest is `sha256` (64
  // lowercase hexadecimal digits), fetching `source` (http or https) as needed. A
  // destination already right costs one digest and no request (progress is told once).
  // Throws DownloadError; HTTPTransportError for a failure below HTTP (timed out, other);
  // CancellationError; or the file system's error (creating the folder, reading the
  // partial file for its digest, moving it into place).
  virtual void download(const std::string& source, const PathBelow& destination, const std::string& sha256,
                        std::int64_t expectedBytes, const Progress& progress = {}) const;

  // "<destination>.partial", beside the destination.
  static std::filesystem::path partialFile(const std::filesystem::path& destination);
  static PathBelow partialFile(const PathBelow& destination);

 private:
  HTTPSessionConfiguration configuration_;
};

}  // namespace vorn
