/*
 * Computes SHA-256 digests with OpenSSL's EVP functions, over bytes in memory or over a file read
 * chunk by chunk, and writes them as lowercase hex. Each object holds one running hash: any number
 * of updates, then one finish(), after which it takes no more input. The static helpers do that
 * whole sequence on an object of their own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Platform/FileSystem.hpp"
#include "Platform/SHA256.hpp"

namespace vorn {

struct SHA256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

SHA256::SHA256() : context_(std::make_unique<Context>()) {
  // The context already belongs to context_ here, so a throw frees it; EVP_MD_CTX_free accepts
  // null.
  if (!context_->context || EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

SHA256::~SHA256() = default;

void SHA256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

SHA256::Digest SHA256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 finish failed");
  }
  return digest;
}

std::string SHA256::hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    // The high half of the byte comes first: 0xA7 gives "a7", and 0x05 keeps its leading zero as
    // "05".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string SHA256::hexDigest(std::string_view bytes) {
  SHA256 hash;
  hash.update(bytes);
  return hex(hash.finish());
}

std::string SHA256::hexDigestOfFile(const std::filesystem::path& file, std::size_t chunkBytes) {
  ReadableFile input(file);
  return hexDigestOfFile(input, chunkBytes);
}

std::string SHA256::hexDigestOfFile(ReadableFile& file, std::size_t chunkBytes) {
  SHA256 hash;
  hash.updateWithFile(file, chunkBytes);
  return hex(hash.finish());
}

void SHA256::updateWithFile(const std::filesystem::path& file, std::size_t chunkBytes) {
  ReadableFile input(file);
  updateWithFile(input, chunkBytes);
}

void SHA256::updateWithFile(ReadableFile& input, std::size_t chunkBytes) {
  ::posix_fadvise(input.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // With a size of 0 the first read would fill nothing and the file would hash as if it were
  // empty.
  std::vector<char> buffer(chunkBytes > 0 ? chunkBytes : 1);
  for (;;) {
    // A chunk is filled whole where the file allows, so an interrupted call costs another
    // round, not a smaller chunk.
    const std::size_t filled = input.readFully(buffer.data(), buffer.size());
    if (filled == 0) break;
    update(std::string_view(buffer.data(), filled));
    // A chunk that is not full marks the end of the file. With chunks of 4 bytes, a file of 10
    // reads 4, 4 and 2 and stops here; one of 8 reads 4, 4 and then 0, and stops above.
    if (filled < buffer.size()) break;
  }
}

}  // namespace vorn
