#include "ModelPacks/ModelDownloader.hpp"

#include <memory>
#include <optional>
#include <system_error>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/SHA256.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Error = ModelDownloader::DownloadError;

constexpr std::chrono::milliseconds kRequestTimeout = 60s;
constexpr std::size_t kDigestChunkBytes = 8u << 20;
constexpr std::string_view kPartialSuffix = ".partial";

// Every file of a download is reached below the pack folder without following a link:
// a link there (planted, or a folder moved aside) fails the step instead of sending the
// bytes, or a removal, elsewhere.
std::int64_t sizeOf(const PathBelow& file) { return static_cast<std::int64_t>(regularFileSize(file).value_or(0)); }

void removeIgnoringFailure(const PathBelow& file) {
  try {
    FileIO::current().removeBelow(file);
  } catch (const std::exception&) {
  }
}

std::string describe(const Error::Case& error) {
  if (const auto* status = std::get_if<Error::httpStatus>(&error)) {
    return VornCoreL10n::string("Server returned %lld", {status->status});
  }
  if (const auto* sizes = std::get_if<Error::truncated>(&error)) {
    return VornCoreL10n::string("Incomplete download (%lld/%lld bytes) — retry to resume",
                                {sizes->actual, sizes->expected});
  }
  if (const auto* write = std::get_if<Error::cannotWrite>(&error)) {
    return VornCoreL10n::string("Can't write to %@", {write->path});
  }
  return VornCoreL10n::string("Checksum failed (SHA-256 mismatch) — file discarded, please retry");
}

// Puts one transfer's body into the partial file as it arrives, and into the digest, so
// that the digest is ready when the last byte lands. A reply that starts from zero (200,
// or one that is not HTTP) replaces the partial file; 206 appends to it, after the digest
// has taken in what the file already holds.
class PartialFileWriter final : public HTTPStreamReceiver {
 public:
  PartialFileWriter(PathBelow partial, std::int64_t resumeOffset, std::int64_t expected,
                    const ModelDownloader::Progress& progress)
      : partial_(std::move(partial)), resumeOffset_(resumeOffset), expected_(expected), progress_(progress) {}

  Disposition didReceiveResponse(const HTTPResponseHead& head) override {
    digest_.reset();
    if (!head.status || *head.status == 200) {
      removeIgnoringFailure(partial_);
      received_ = 0;
      digest_.emplace();
    } else if (*head.status == 206) {
      // The range the server reports is not compared: a wrong one fails the digest.
      received_ = resumeOffset_;
      digestOfPartialFile();
    } else {
      throw Error(Error::httpStatus{*head.status});
    }
    try {
      file_ = FileIO::current().openBelow(partial_, FileIO::Open::appendOrCreate);
    } catch (const std::exception&) {
      throw Error(Error::cannotWrite{partial_.full().string()});
    }
    return Disposition::allow;
  }

  void didReceiveData(std::string_view bytes) override {
    if (!file_) return;
    // More than the manifest's size is not the file: the first byte over ends the
    // transfer before it reaches the disk, so a lying host cannot fill it.
    if (static_cast<std::int64_t>(bytes.size()) > expected_ - received_) {
      overrun_ = received_ + static_cast<std::int64_t>(bytes.size());
      throw Error(Error::truncated{expected_, *overrun_});
    }
    try {
      file_->write(bytes);
    } catch (const std::exception&) {
      digest_.reset();  // the file may hold part of the bytes now
      throw Error(Error::cannotWrite{partial_.full().string()});
    }
    if (digest_) {
      digest_->update(bytes);
      digested_ += static_cast<std::int64_t>(bytes.size());
    }
    received_ += static_cast<std::int64_t>(bytes.size());
    if (progress_) progress_(received_, expected_);
  }

  // The digest of the partial file when every byte of it went through this writer (the
  // resumed part read first), none when it cannot be known so: the caller then reads
  // the file.
  std::optional<std::string> digestOf(std::int64_t fileSize) {
    if (!digest_ || digested_ != fileSize) return std::nullopt;
    std::optional<std::string> hex = SHA256::hex(digest_->finish());
    digest_.reset();
    return hex;
  }

  // The bytes the host had sent when it went past the expected size, if it did.
  std::optional<std::int64_t> overrun() const { return overrun_; }

  // What reached the file stays there; the size and digest checks judge it.
  void close() {
    if (!file_) return;
    try {
      file_->close();
    } catch (const std::exception&) {
    }
    file_.reset();
  }

 private:
  void digestOfPartialFile() {
    digest_.emplace();
    digested_ = 0;
    try {
      ReadableFile input(partial_);
      digest_->updateWithFile(input, kDigestChunkBytes);
      digested_ = static_cast<std::int64_t>(input.size());
    } catch (const std::exception&) {
      digest_.reset();  // the whole file is read again at the end, and fails there if it must
    }
  }

  PathBelow partial_;
  std::int64_t resumeOffset_;
  std::int64_t expected_;
  const ModelDownloader::Progress& progress_;
  std::unique_ptr<WritableFile> file_;
  std::int64_t received_ = 0;
  std::optional<SHA256> digest_;
  std::int64_t digested_ = 0;  // bytes the digest holds
  std::optional<std::int64_t> overrun_;
};

}  // namespace

ModelDownloader::DownloadError::DownloadError(Case error)
    : std::runtime_error(describe(error)), error_(std::move(error)) {}

std::string ModelDownloader::DownloadError::errorDescription() const { return describe(error_); }

ModelDownloader::ModelDownloader(HTTPSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

fs::path ModelDownloader::partialFile(const fs::path& destination) {
  fs::path partial = destination;
  partial += kPartialSuffix;
  return partial;
}

PathBelow ModelDownloader::partialFile(const PathBelow& destination) { return destination.withSuffix(kPartialSuffix); }

void ModelDownloader::download(const std::string& source, const PathBelow& destination, const std::string& sha256,
                               std::int64_t expectedBytes, const Progress& progress) const {
  const PathBelow partial = partialFile(destination);
  FileIO::current().createDirectoriesBelow(PathBelow(destination.folder, destination.relative.parent_path()));

  if (sizeOf(destination) == expectedBytes) {
    bool right = false;
    try {
      right = ModelPackageManifest::sha256(destination) == sha256;
    } catch (const std::exception&) {
    }
    if (right) {
      if (progress) progress(expectedBytes, expectedBytes);
      return;
    }
  }

  HTTPRequest request;
  request.method = "GET";
  request.url = source;
  request.timeout = kRequestTimeout;
  std::int64_t resumeOffset = 0;
  if (const std::int64_t size = sizeOf(partial); size >= 1 && size < expectedBytes) {
    request.headers = {{"Range", "bytes=" + std::to_string(size) + "-"}};
    resumeOffset = size;
  }

  auto sizeMismatch = [&](std::int64_t actual) {
    VornLog::models.warning("download.truncated", {{"file", LogValue::path(destination.full())},
                                                   {"expected", LogValue::bytes(expectedBytes)},
                                                   {"actual", LogValue::bytes(actual)}});
    return Error(Error::truncated{expectedBytes, actual});
  };
  PartialFileWriter writer(partial, resumeOffset, expectedBytes, progress);
  try {
    HTTPSession::make(configuration_)->stream(request, writer, Cancellation::currentToken());
  } catch (const HTTPTransportError& failure) {
    writer.close();
    if (failure.kind() == HTTPTransportError::Kind::cancelled) throw CancellationError();
    throw;
  } catch (...) {
    writer.close();
    if (const auto sent = writer.overrun()) {
      // Nothing to resume from: the host does not serve the file the manifest names.
      removeIgnoringFailure(partial);
      throw sizeMismatch(*sent);
    }
    throw;
  }
  writer.close();

  const std::int64_t size = sizeOf(partial);
  if (size != expectedBytes) throw sizeMismatch(size);
  const std::optional<std::string> streamed = writer.digestOf(size);
  if ((streamed ? *streamed : ModelPackageManifest::sha256(partial)) != sha256) {
    VornLog::models.error("download.hashMismatch", {{"file", LogValue::path(destination.full())},
                                                    {"bytes", LogValue::bytes(expectedBytes)},
                                                    {"resumed", LogValue::flag(resumeOffset != 0)}});
    removeIgnoringFailure(partial);
    throw Error(Error::hashMismatch{});
  }
  removeIgnoringFailure(destination);
  FileIO::current().renameBelow(partial, destination);
}

}  // namespace vorn
