#pragma once
// SHA-256 digests, over OpenSSL's EVP interface (which uses the processor's SHA
// instructions where it has them). Safe on any thread; one SHA256 object is used by one
// thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

class ReadableFile;

class SHA256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void update(std::string_view bytes);
  // Adds a file's whole content, read `chunkBytes` at a time. Throws as hexDigestOfFile
  // does; after a throw the object holds part of the file and should be dropped.
  void updateWithFile(const std::filesystem::path& file, std::size_t chunkBytes);
  // The rest of a file already open, from its current position.
  void updateWithFile(ReadableFile& file, std::size_t chunkBytes);
  // The digest of everything given so far; the object is then spent.
  Digest finish();

  // 64 lowercase hexadecimal digits, first byte first.
  static std::string hex(const Digest& digest);
  // The hexadecimal digest of `bytes`.
  static std::string hexDigest(std::string_view bytes);
  // The hexadecimal digest of a file's content, read `chunkBytes` at a time: memory stays
  // at one chunk whatever the file's size. Throws std::filesystem::filesystem_error with
  // the system's error when the file cannot be opened or read, and EISDIR or EINVAL for
  // anything that is not a regular file (a FIFO is refused at once, never waited on); the
  // file is closed on every path.
  static std::string hexDigestOfFile(const std::filesystem::path& file, std::size_t chunkBytes);
  // The same for a file already open (one reached below a managed folder, say), read from
  // its current position.
  static std::string hexDigestOfFile(ReadableFile& file, std::size_t chunkBytes);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vorn
