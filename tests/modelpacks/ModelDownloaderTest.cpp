/*
 * Exercises ModelDownloader against a loopback HTTP server, with real files in a temporary folder
 * and faults injected where a test needs them. The fixture keeps the served body, its digest and
 * the destination in step. A test queues an odd reply with enqueue, which is used before the
 * default handler, then calls download. The checks compare the Range header the server received,
 * the bytes in the partial and final files, and the error thrown. Many tests finish with a plain
 * download, to show that the state left by a failure can be recovered from.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Locale.hpp"
#include "Platform/SHA256.hpp"
#include "Platform/SystemLog.hpp"
#include "support/Files.hpp"
#include "support/LoopbackHTTPServer.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopbackHTTPServer;
using testing::readFile;
using testing::ReplyBody;
using testing::ScriptedReply;
using testing::TempFolder;
using testing::writeFile;
using Error = ModelDownloader::DownloadError;

// Catches DownloadError alone. A transport error or a cancellation passes through and fails the
// test, so the two families of failure can't be mistaken for each other. An empty result means the
// call returned normally.
std::optional<Error> downloadErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

// Every progress report, and a way to wait for one.
class ProgressLog {
 public:
  // The callback keeps a pointer to this log, so the log must outlive the transfer. It locks
  // because the transfer may run inside a Task while the test thread waits or reads.
  ModelDownloader::Progress callback() {
    return [this](std::int64_t received, std::int64_t expected) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(received, expected);
      changed_.notify_all();
    };
  }
  // Returns a copy taken under the lock, so a caller can walk it while reports still arrive.
  std::vector<std::pair<std::int64_t, std::int64_t>> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The predicate looks at the latest report, so bytes that arrived before the call count too.
  // Returns false after ten seconds without enough bytes, which turns a hang into a test failure.
  bool waitForBytes(std::int64_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !reports_.empty() && reports_.back().first >= bytes; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports_;
};

// Member order matters here: digest_ is computed from body_, and server_ comes last so that it is
// destroyed first, while the body its handler reads still exists.
class Downloader : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSize = 5000;

  Downloader() {
    // Captures this and reads body_ at each request, so a body set later by useBody is served
    // without registering a new handler.
    server_.respond([this](const auto&) { return ScriptedReply::file(body_); });
  }

  ModelDownloader downloader(std::optional<std::chrono::milliseconds> idle = std::nullopt) const {
    HTTPSessionConfiguration configuration;
    configuration.testingIdleTimeout = idle;
    return ModelDownloader(configuration);
  }
  // Makes a new ModelDownloader on each call, so a resume can rest only on what the previous call
  // left on disk, not on state held in the object.
  void download(const ModelDownloader::Progress& progress = {}) const {
    downloader().download(server_.url("/packs/zh/1/model.bin"), below(), digest_, size(), progress);
  }
  std::int64_t size() const { return static_cast<std::int64_t>(body_.size()); }
  std::string bytes() const { return body_.slice(0); }
  // Asks the downloader for the name, so the tests don't repeat its naming rule.
  fs::path partial() const { return ModelDownloader::partialFile(destination_); }
  // The destination as the pack manager gives it: below the install root, in its pack's folder.
  PathBelow below() const { return PathBelow(folder_ / "packs", "zh-qwen3/model.bin"); }
  std::vector<testing::ReceivedRequest> requests() const { return server_.requests(); }

  // Body and digest must change together, or a good transfer would be refused as a mismatch.
  // size() follows body_ by itself.
  void useBody(ReplyBody body) {
    body_ = std::move(body);
    digest_ = SHA256::hexDigest(body_.slice(0));
  }

  // The tests compare English message texts literally, so the locale is pinned rather than taken
  // from the machine.
  FakeLocale english_{"en_US"};
  ScopedLocale locale_{english_};
  FakeSystemLog log_;
  ScopedSystemLog scopedLog_{log_};
  TempFolder folder_;
  // Must name the same file as below(), since the checks read this path while the downloader
  // writes through the other.
  fs::path destination_ = folder_ / "packs" / "zh-qwen3" / "model.bin";
  ReplyBody body_ = ReplyBody::pattern(kSize, 3);
  std::string digest_ = SHA256::hexDigest(body_.slice(0));
  LoopbackHTTPServer server_;
};

TEST_F(Downloader, FetchesVerifiesAndPutsInPlace) {
  ProgressLog progress;
  download(progress.callback());
  EXPECT_EQ(readFile(destination_), bytes());
  EXPECT_FALSE(fs::exists(partial()));
  ASSERT_EQ(requests().size(), 1u);
  // With no partial file there is nothing to resume, so the request carries no Range header.
  EXPECT_EQ(requests()[0].header("Range"), std::nullopt);
  ASSERT_FALSE(progress.reports().empty());
  EXPECT_EQ(progress.reports().back(), std::make_pair(kSize, kSize));

  // Already right: one digest, no request, progress told once.
  ProgressLog again;
  download(again.callback());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(again.reports(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{kSize, kSize}}));
}

TEST_F(Downloader, RightSizeWrongDigestIsFetchedAgain) {
  // The size matches the expected 5000 bytes, so only the digest can show that this file is wrong.
  writeFile(destination_, std::string(kSize, 'w'));
  // The 404 proves that a request is made at all, and that the old file is not removed before a
  // replacement has been verified.
  server_.enqueue(ScriptedReply::json(404, "{}"));
  EXPECT_TRUE(downloadErrorOf([&] { download(); }));
  EXPECT_EQ(readFile(destination_), std::string(kSize, 'w')) << "a failed download leaves it in place";

  download();
  EXPECT_EQ(readFile(destination_), bytes());
}

TEST_F(Downloader, NoRangeForAnEmptyOrFullPartial) {
  // A resume makes sense only from 1 to 4999 kept bytes. With 5000 kept, "bytes=5000-" would start
  // past the last byte, 4999; 5007 is already longer than the file.
  for (std::int64_t kept : {std::int64_t{0}, kSize, kSize + 7}) {
    // The previous round left a correct file here, which would be accepted without a request.
    fs::remove(destination_);
    writeFile(partial(), std::string(static_cast<std::size_t>(kept), 'p'));
    download();
    EXPECT_EQ(requests().back().header("Range"), std::nullopt) << kept;
    EXPECT_EQ(readFile(destination_), bytes()) << kept;
  }
}

TEST_F(Downloader, ResumesFromThePartialFile) {
  writeFile(partial(), bytes().substr(0, 1000));
  ProgressLog progress;
  download(progress.callback());
  EXPECT_EQ(requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_EQ(readFile(destination_), bytes());
  const auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports.front().first, 1000) << "the first report counts the resumed part";
  EXPECT_EQ(reports.front().second, kSize);
}

TEST_F(Downloader, ServerIgnoringTheRangeRebuildsFromZero) {
  // If these bytes were kept, the digest would fail, so a correct result shows that they were
  // dropped.
  writeFile(partial(), std::string(1000, 'x'));  // bytes a 206 would have kept
  ScriptedReply whole = ScriptedReply::file(body_);
  whole.honoursRange = false;
  // The first piece is 700 bytes. Counted from zero it reports about 700, but added to the 1000
  // kept bytes it would report 1700, which the last check rejects.
  whole.pieceBytes = 700;
  whole.pause = 5ms;
  server_.enqueue(whole);
  ProgressLog progress;
  download(progress.callback());
  EXPECT_EQ(requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_EQ(readFile(destination_), bytes());
  ASSERT_FALSE(progress.reports().empty());
  EXPECT_LE(progress.reports().front().first, 1000) << "progress restarts from the first piece";
}

TEST_F(Downloader, FailuresNameWhatWentWrong) {
  writeFile(partial(), bytes().substr(0, 1000));
  server_.enqueue(ScriptedReply::json(404, "{}"));
  auto error = downloadErrorOf([&] { download(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Error(Error::httpStatus{404}));
  EXPECT_STREQ(error->what(), "Server returned 404");
  EXPECT_EQ(readFile(partial()), bytes().substr(0, 1000)) << "untouched";

  // One byte too many.
  fs::remove(partial());
  // The body is 5001 bytes where 5000 are expected. The error holds the expected size first and
  // the actual one second, while its text prints them the other way round, as 5001/5000.
  ScriptedReply tooLong = ScriptedReply::file(body_.slice(0) + "!");
  server_.enqueue(tooLong);
  error = downloadErrorOf([&] { download(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Error(Error::truncated{kSize, kSize + 1}));
  EXPECT_EQ(error->errorDescription(), "Incomplete download (5001/5000 bytes) — retry to resume");
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_FALSE(fs::exists(partial())) << "nothing to resume from a host that sends too much";
  download();
  EXPECT_EQ(requests().back().header("Range"), std::nullopt);
  EXPECT_EQ(readFile(destination_), bytes());
}

TEST_F(Downloader, AHostSendingMoreThanTheManifestSaysIsCutAtTheSize) {
  useBody(ReplyBody::pattern(200000, 12));
  // 32 MiB over the expected size: 200000 + 33554432 = 33754432 bytes, enough to tell an early
  // stop from reading to the end.
  const std::int64_t sent = size() + (32 << 20);
  for (const bool resuming : {false, true}) {
    SCOPED_TRACE(resuming ? "a resumed transfer" : "a whole transfer");
    if (resuming) writeFile(partial(), bytes().substr(0, 1000));
    ScriptedReply tooMuch = ScriptedReply::file(ReplyBody::pattern(static_cast<std::uint64_t>(sent), 12));
    // The reply starts at byte zero and is sent whole even when its status says 206, so the size
    // limit has to hold when appending to a partial file as well as when starting fresh.
    tooMuch.honoursRange = false;
    tooMuch.status = resuming ? 206 : 200;
    server_.enqueue(tooMuch);
    ProgressLog progress;
    auto error = downloadErrorOf([&] { download(progress.callback()); });
    ASSERT_TRUE(error);
    const auto* sizes = std::get_if<Error::truncated>(&error->error());
    ASSERT_NE(sizes, nullptr) << error->what();
    EXPECT_EQ(sizes->expected, size());
    EXPECT_GT(sizes->actual, size());
    // The bound is 200000 + 1048576 = 1248576 bytes, which leaves room for one piece that crosses
    // the limit.
    EXPECT_LT(sizes->actual, size() + (1 << 20)) << "ended at the first piece over, not after 32 MiB";
    // The excess must not show in progress either: a caller that computes a percentage never sees
    // more than 100.
    for (const auto& [received, expected] : progress.reports()) EXPECT_LE(received, expected);
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(destination_));
  }
  download();
  EXPECT_EQ(readFile(destination_), bytes());
}

TEST_F(Downloader, DigestMismatchDiscardsThePartialFile) {
  writeFile(destination_, "an older file");
  // The resume adds the right last 4000 bytes to these 1000, so the size comes out as 5000 and
  // only the digest over the whole file can catch it.
  writeFile(partial(), std::string(1000, '?'));  // not the file's first bytes
  auto error = downloadErrorOf([&] { download(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Error(Error::hashMismatch{}));
  EXPECT_STREQ(error->what(), "Checksum failed (SHA-256 mismatch) — file discarded, please retry");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(readFile(destination_), "an older file");
  // The log entry must tell a bad resume from a bad transfer, so it carries the resumed flag and
  // the byte count.
  bool logged = false;
  for (const auto& message : log_.messages()) {
    if (message.channel.category == "models" && message.text.find("download.hashMismatch") != std::string::npos) {
      logged = true;
      EXPECT_NE(message.text.find("resumed=true"), std::string::npos) << message.text;
      EXPECT_NE(message.text.find("bytes=5000"), std::string::npos) << message.text;
    }
  }
  EXPECT_TRUE(logged);

  // The partial file was discarded, so this request starts from zero. Keeping it would make each
  // retry fail on the same bad bytes.
  download();
  EXPECT_EQ(requests().back().header("Range"), std::nullopt);
  EXPECT_EQ(readFile(destination_), bytes());

  // A whole transfer of other bytes, digested as they arrive, is refused all the same.
  fs::remove(destination_);
  // Same size but another pattern, and no partial file: this checks the digest on the path without
  // a resume.
  server_.enqueue(ScriptedReply::file(ReplyBody::pattern(kSize, 4)));
  error = downloadErrorOf([&] { download(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Error(Error::hashMismatch{}));
  EXPECT_FALSE(fs::exists(destination_));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Downloader, ACutConnectionKeepsWhatWasSentAndTheNextCallResumes) {
  useBody(ReplyBody::pattern(200000, 11));
  // The seed is printed and repeated in the trace, so a failing cut point can be reproduced.
  const unsigned seed = std::random_device{}();
  std::printf("[   SEED   ] cut seed %u\n", seed);
  std::mt19937 random(seed);
  // The remainder runs from 0 to 199998, so adding 1 gives a cut from 1 to 199999: at least one
  // byte arrives and at least one is lacking. The loop adds both ends of that range as fixed
  // cases.
  const std::uint64_t anywhere = 1 + random() % static_cast<std::uint64_t>(size() - 1);
  for (std::uint64_t cut : {anywhere, std::uint64_t{1}, static_cast<std::uint64_t>(size() - 1)}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", cut after " + std::to_string(cut) + " bytes");
    fs::remove(destination_);
    ScriptedReply cutting = ScriptedReply::file(body_);
    cutting.cutAfter = cut;
    cutting.pieceBytes = 4096;
    server_.enqueue(cutting);
    // A cut connection surfaces as the transport's own error, not as DownloadError::truncated, and
    // the bytes received so far stay on disk.
    EXPECT_THROW(download(), HTTPTransportError);
    EXPECT_EQ(readFile(partial()), bytes().substr(0, cut)) << "exactly the bytes sent";

    download();
    EXPECT_EQ(requests().back().header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(readFile(destination_), bytes());
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(Downloader, IdleLimitEndsAStallButNotATrickle) {
  ScriptedReply stall = ScriptedReply::file(body_);
  // The server sends 1200 bytes and then goes quiet with the connection open, so only the idle
  // limit can end the call.
  stall.stallAfter = 1200;
  server_.enqueue(stall);
  try {
    downloader(200ms).download(server_.url("/m"), below(), digest_, size());
    ADD_FAILURE() << "the stall passed";
  } catch (const HTTPTransportError& error) {
    EXPECT_EQ(error.kind(), HTTPTransportError::Kind::timedOut) << error.what();
  }
  EXPECT_EQ(fs::file_size(partial()), 1200u);

  fs::remove(partial());
  ScriptedReply trickle = ScriptedReply::file(body_);
  // Each pause far below the limit, so a loaded machine cannot stretch one past it; about
  // 3 s in all, three times the limit.
  trickle.pieceBytes = 100;
  trickle.pause = 60ms;
  server_.enqueue(trickle);
  // Success here shows that the limit measures silence between pieces, not the length of the whole
  // transfer.
  downloader(1000ms).download(server_.url("/m"), below(), digest_, size());
  EXPECT_EQ(readFile(destination_), bytes());
}

TEST_F(Downloader, CancellingEndsTheTransferAtOnceAndTheNextCallResumes) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "mid-stall" : "mid-body");
    fs::remove(destination_);
    fs::remove(partial());
    ScriptedReply slow = ScriptedReply::file(body_);
    slow.pieceBytes = 500;
    if (stalled) {
      // Equal to the count waited for below, so the cancel arrives while the transfer is blocked
      // with no more data coming.
      slow.stallAfter = 2000;
    } else {
      slow.pause = 50ms;
    }
    server_.enqueue(slow);
    ProgressLog progress;
    // The download runs in a Task so that this thread can watch its progress and cancel it midway.
    Task<void> call([&] { download(progress.callback()); });
    ASSERT_TRUE(progress.waitForBytes(2000));
    const auto askedAt = std::chrono::steady_clock::now();
    call.cancel();
    EXPECT_THROW(call.value(), CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 5s);
    // Read from the file instead of assumed to be 2000, because more pieces can land between the
    // wait and the cancel.
    const auto kept = static_cast<std::int64_t>(fs::file_size(partial()));
    EXPECT_GE(kept, 2000);
    EXPECT_EQ(readFile(partial()), bytes().substr(0, static_cast<std::size_t>(kept)));

    download();
    EXPECT_EQ(requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(readFile(destination_), bytes());
  }
}

TEST_F(Downloader, AFullDiskNamesThePartialFileAndKeepsWhatWasWritten) {
  useBody(ReplyBody::pattern(100000, 5));
  ScriptedReply pieces = ScriptedReply::file(body_);
  pieces.pieceBytes = 1000;
  pieces.pause = 5ms;  // pieces arrive one by one
  server_.enqueue(pieces);
  ProgressLog progress;
  {
    FaultyFileIO full;
    // Writes one to three succeed and the fourth and later ones fail, as on a disk that stays
    // full.
    full.failWriteAt = 4;
    full.failingFromThenOn = true;
    ScopedFileIO scoped(full);
    auto error = downloadErrorOf([&] { download(progress.callback()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, Error(Error::cannotWrite{partial().string()}));
    EXPECT_EQ(error->errorDescription(), "Can't write to " + partial().string());
  }
  // Three good writes give three reports: a piece is reported only once it has been written, so
  // the last report equals the length of the partial file.
  ASSERT_EQ(progress.reports().size(), 3u);
  const auto kept = progress.reports().back().first;
  EXPECT_EQ(readFile(partial()), bytes().substr(0, static_cast<std::size_t>(kept)));

  download();
  EXPECT_EQ(requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(readFile(destination_), bytes());

  // A partial file that cannot even be opened.
  fs::remove(destination_);
  FaultyFileIO cannotOpen;
  cannotOpen.failOpenAt = 1;
  ScopedFileIO scoped(cannotOpen);
  EXPECT_EQ(downloadErrorOf([&] { download(); }), Error(Error::cannotWrite{partial().string()}));
}

TEST_F(Downloader, EmptyFilesAndFileURLs) {
  // With an expected size of zero, a correct download still has to create the file.
  useBody(ReplyBody(std::string()));
  download();
  EXPECT_TRUE(fs::exists(destination_));
  EXPECT_EQ(fs::file_size(destination_), 0u);

  // The HTTP layer fetches http and https only: a file URL reads nothing and writes nothing.
  const fs::path source = folder_.write("mirror/model.bin", std::string(3000, 'F'));
  const fs::path target = folder_ / "out" / "model.bin";
  // The exact type is left open; what matters is that the call throws and creates no target.
  EXPECT_THROW(
      downloader().download("file://" + source.string(), PathBelow::inFolderOf(target),
                            SHA256::hexDigest(std::string(3000, 'F')), 3000),
      std::exception);
  EXPECT_FALSE(fs::exists(target));
}

TEST(DownloadErrorText, Translations) {
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  // The order of the two numbers must survive translation: actual first, then expected, though the
  // error is built with expected first.
  EXPECT_EQ(Error(Error::truncated{5000, 5001}).errorDescription(), "下载不完整（5001/5000 字节）——重试即可续传");
  EXPECT_EQ(Error(Error::httpStatus{503}).errorDescription(), "服务器返回 503");
}

}  // namespace
}  // namespace vorn
