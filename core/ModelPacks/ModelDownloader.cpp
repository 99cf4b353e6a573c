#include "ModelPacks/ModelDownloader.hpp"

#include <memory>
#include <system_error>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Error = ModelDownloader::DownloadError;

constexpr std::chrono::milliseconds kRequestTimeout = 60s;

std::int64_t sizeOf(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : static_cast<std::int64_t>(size);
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

// Puts one transfer's body into the partial file as it arrives. A reply that starts from
// zero (200, or one that is not HTTP) replaces the partial file; 206 appends to it.
class PartialFileWriter final : public HTTPStreamReceiver {
 public:
  PartialFileWriter(fs::path partial, std::int64_t resumeOffset, std::int64_t expected,
                    const ModelDownloader::Progress& progress)
      : partial_(std::move(partial)), resumeOffset_(resumeOffset), expected_(expected), progress_(progress) {}

  Disposition didReceiveResponse(const HTTPResponseHead& head) override {
    if (!head.status || *head.status == 200) {
      try {
        FileIO::current().remove(partial_);
      } catch (const std::exception&) {
      }
      received_ = 0;
    } else if (*head.status == 206) {
      // The range the server reports is not compared: a wrong one fails the digest.
      received_ = resumeOffset_;
    } else {
      throw Error(Error::httpStatus{*head.status});
    }
    try {
      file_ = FileIO::current().open(partial_, FileIO::Open::appendOrCreate);
    } catch (const std::exception&) {
      throw Error(Error::cannotWrite{partial_.string()});
    }
    return Disposition::allow;
  }

  void didReceiveData(std::string_view bytes) override {
    if (!file_) return;
    try {
      file_->write(bytes);
    } catch (const std::exception&) {
      throw Error(Error::cannotWrite{partial_.string()});
    }
    received_ += static_cast<std::int64_t>(bytes.size());
    if (progress_) progress_(received_, expected_);
  }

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
  fs::path partial_;
  std::int64_t resumeOffset_;
  std::int64_t expected_;
  const ModelDownloader::Progress& progress_;
  std::unique_ptr<WritableFile> file_;
  std::int64_t received_ = 0;
};

}  // namespace

ModelDownloader::DownloadError::DownloadError(Case error)
    : std::runtime_error(describe(error)), error_(std::move(error)) {}

std::string ModelDownloader::DownloadError::errorDescription() const { return describe(error_); }

ModelDownloader::ModelDownloader(HTTPSessionConfiguration configuration) : configuration_(std::move(configuration)) {}

fs::path ModelDownloader::partialFile(const fs::path& destination) {
  fs::path partial = destination;
  partial += ".partial";
  return partial;
}

void ModelDownloader::download(const std::string& source, const fs::path& destination, const std::string& sha256,
                               std::int64_t expectedBytes, const Progress& progress) const {
  const fs::path partial = partialFile(destination);
  FileIO::current().createDirectories(destination.parent_path().empty() ? fs::path(".") : destination.parent_path());

  std::error_code error;
  if (fs::is_regular_file(destination, error) && sizeOf(destination) == expectedBytes) {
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

  {
    PartialFileWriter writer(partial, resumeOffset, expectedBytes, progress);
    try {
      HTTPSession::make(configuration_)->stream(request, writer, Cancellation::currentToken());
    } catch (const HTTPTransportError& failure) {
      writer.close();
      if (failure.kind() == HTTPTransportError::Kind::cancelled) throw CancellationError();
      throw;
    } catch (...) {
      writer.close();
      throw;
    }
    writer.close();
  }

  const std::int64_t size = sizeOf(partial);
  if (size != expectedBytes) {
    VornLog::models.warning("download.truncated", {{"file", LogValue::path(destination)},
                                                   {"expected", LogValue::bytes(expectedBytes)},
                                                   {"actual", LogValue::bytes(size)}});
    throw Error(Error::truncated{expectedBytes, size});
  }
  if (ModelPackageManifest::sha256(partial) != sha256) {
    VornLog::models.error("download.hashMismatch", {{"file", LogValue::path(destination)},
                                                    {"bytes", LogValue::bytes(expectedBytes)},
                                                    {"resumed", LogValue::flag(resumeOffset != 0)}});
    try {
      FileIO::current().remove(partial);
    } catch (const std::exception&) {
    }
    throw Error(Error::hashMismatch{});
  }
  try {
    FileIO::current().remove(destination);
  } catch (const std::exception&) {
  }
  FileIO::current().rename(partial, destination);
}

}  // namespace vorn
