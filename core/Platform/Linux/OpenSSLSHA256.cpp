#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Platform/SHA256.hpp"

namespace vorn {

struct SHA256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

SHA256::SHA256() : context_(std::make_unique<Context>()) {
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
  SHA256 hash;
  hash.updateWithFile(file, chunkBytes);
  return hex(hash.finish());
}

void SHA256::updateWithFile(const std::filesystem::path& file, std::size_t chunkBytes) {
  auto fail = [&file](const char* step, int error) {
    throw std::filesystem::filesystem_error(step, file, std::error_code(error, std::generic_category()));
  };
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("cannot open file", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<char> buffer(chunkBytes > 0 ? chunkBytes : 1);
  for (;;) {
    // A chunk is filled whole where the file allows, so a short read of a pipe or an
    // interrupted call costs another round, not a smaller chunk.
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      const ssize_t count = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (count < 0) {
        if (errno == EINTR) continue;
        fail("cannot read file", errno);
      }
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    if (filled == 0) break;
    update(std::string_view(buffer.data(), filled));
    if (filled < buffer.size()) break;
  }
}

}  // namespace vorn
