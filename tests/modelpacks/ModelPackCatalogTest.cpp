/*
 * Checks how ModelCatalog picks where to download a pack from, and how it reads the built-in
 * manifests. Candidate bases come from the source setting and an optional override; a probe file
 * is chosen from the manifest; each base is then timed on that file and the list sorted by speed.
 * The pure steps are covered by tables, and the ranking runs over a real HTTP session against a
 * loopback server. Gates on the replies and a fake clock replace real delays, so the measured
 * times are exact.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Concurrency/Task.hpp"
#include "Infra/L10n/ModuleResources.hpp"
#include "Infra/L10n/ResourceBundle.hpp"
#include "ModelPacks/ModelPackCatalog.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeHTTPSession.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "support/LoopbackHTTPServer.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHTTPServer;
using testing::ReplyBody;
using testing::ScriptedReply;
using testing::TempFolder;
using Source = ModelCatalog::DownloadSource;
using Entry = ModelPackageManifest::Entry;

// The pack name and version form the last two path segments, which is why an override base gets
// "/zh-qwen3/1.0" appended in the table below.
const std::string kHosting = "https://models.vorn.invalid/vorn/model-packs/resolve/main/zh-qwen3/1.0";
const std::string kMirror = "https://mirror.models.vorn.invalid/vorn/model-packs/resolve/main/zh-qwen3/1.0";

// A usable override goes in front of the normal bases and does not replace them, and its trailing
// slash is not doubled. One that is not a URL, holds a blank or is not a string is ignored, so a
// bad setting can't block downloads.
TEST(CandidateBases, PerSourceAndOverride) {
  const struct {
    const char* name;
    Source source;
    std::optional<nlohmann::json> override_;
    std::vector<std::string> expected;
  } rows[] = {
      {"auto", Source::auto_, std::nullopt, {kHosting, kMirror}},
      {"hf", Source::hf, std::nullopt, {kHosting}},
      {"mirror", Source::mirror, std::nullopt, {kMirror}},
      {"auto with override", Source::auto_, "https://packs.example.test/base/",
       {"https://packs.example.test/base/zh-qwen3/1.0", kHosting, kMirror}},
      {"hf with override", Source::hf, "http://127.0.0.1:8000", {"http://127.0.0.1:8000/zh-qwen3/1.0", kHosting}},
      {"mirror with a file override", Source::mirror, "file:///srv/packs", {"file:///srv/packs/zh-qwen3/1.0", kMirror}},
      {"override that does not parse", Source::auto_, "packs.example.test/base", {kHosting, kMirror}},
      {"override with a blank", Source::hf, "https://packs.example.test/a b", {kHosting}},
      {"override of another type", Source::hf, 42, {kHosting}},
  };
  for (const auto& row : rows) {
    // New for each row, so an override set by one row can't leak into the next.
    FakeUserDefaults defaults;
    if (row.override_) defaults.set("vorn.modelBaseURL", *row.override_);
    EXPECT_EQ(ModelCatalog::candidateBases(row.source, "zh-qwen3", "1.0", defaults), row.expected) << row.name;
  }

  FakeUserDefaults none;
  // A slash or question mark in a name must not split the path or start a query, so "1/2?" becomes
  // "1%2f2%3f" and "a b" becomes "a%20b".
  EXPECT_EQ(ModelCatalog::candidateBases(Source::hf, "a b", "1/2?", none),
            std::vector<std::string>{"https://models.vorn.invalid/vorn/model-packs/resolve/main/a%20b/1%2f2%3f"})
      << "each segment is one path component";
}

// The threshold is 262144 bytes, the length the probes request. Sizes 900000, 262144 and 300000
// give 262144, the smallest that fills the range; 10, 262143 and 5 all fall short, so the largest
// is taken.
TEST(ProbeFile, SmallestOfAtLeastAQuarterMebibyteElseLargest) {
  const struct {
    const char* name;
    std::vector<Entry> files;
    std::optional<std::string> expected;
  } rows[] = {
      {"exactly 262144 beats larger ones anywhere", {{"big", 900000, ""}, {"exact", 262144, ""}, {"mid", 300000, ""}},
       "exact"},
      {"262143 loses to 262144 or more", {{"almost", 262143, ""}, {"huge", 10000000, ""}}, "huge"},
      {"all small: the largest", {{"a", 10, ""}, {"b", 262143, ""}, {"c", 5, ""}}, "b"},
      {"ties take the first (large)", {{"x", 400000, ""}, {"y", 400000, ""}}, "x"},
      {"ties take the first (small)", {{"x", 7, ""}, {"y", 7, ""}}, "x"},
      {"empty gives none", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    ModelPackageManifest manifest{.name = "p", .version = "1", .files = row.files};
    EXPECT_EQ(ModelCatalog::probeFile(manifest), row.expected) << row.name;
  }
}

TEST(RankedBases, OneCandidateOrNoProbeFileSendsNothing) {
  // A request reaching this session fails the test at once, and the list of requests is checked
  // again at the end.
  FakeHTTPSession session([](const HTTPRequest&) -> HTTPResponse {
    ADD_FAILURE() << "no request expected";
    return FakeHTTPSession::reply(500);
  });
  FakeUserDefaults defaults;
  // The hf source gives one candidate, so there is nothing to compare even though the manifest has
  // a file fit for probing.
  const ModelPackageManifest manifest{.name = "zh-qwen3", .version = "1.0", .files = {{"m.bin", 1 << 20, ""}}};
  EXPECT_EQ(ModelCatalog::rankedBases(Source::hf, manifest, defaults, session), std::vector<std::string>{kHosting});
  // Two candidates but no file to time them with: the order stays as candidateBases gave it.
  const ModelPackageManifest empty{.name = "zh-qwen3", .version = "1.0", .files = {}};
  EXPECT_EQ(ModelCatalog::rankedBases(Source::auto_, empty, defaults, session),
            (std::vector<std::string>{kHosting, kMirror}));
  EXPECT_TRUE(session.requests().empty());
}

// Waits on the probes' results as the ranking reports them.
class ProbeResults {
 public:
  // The observer stores each result under the base's index in the input list and locks, since
  // probes report while the test thread waits.
  ProbeResults()
      : observer_([this](std::size_t index, std::optional<std::chrono::nanoseconds> elapsed) {
          std::lock_guard lock(mutex_);
          results_[index] = elapsed;
          changed_.notify_all();
        }) {}

  // An empty return normally means that the probe failed. After a ten-second timeout the
  // expectation fails and the lookup also yields an empty value, so read the test's failure
  // message before trusting it.
  std::optional<std::chrono::nanoseconds> waitFor(std::size_t index) {
    std::unique_lock lock(mutex_);
    // Tests for the key and not for a value, because a failed probe is stored as a present but
    // empty entry.
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return results_.count(index) > 0; })) << "probe " << index;
    return results_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, std::optional<std::chrono::nanoseconds>> results_;
  // Declared last, so it is registered after the mutex and map exist and removed before they are
  // destroyed.
  ModelCatalog::testing::ScopedProbeObserver observer_;
};

class Ranking : public ::testing::Test {
 protected:
  std::shared_ptr<HTTPSession> session_ = HTTPSession::makeSystem({});
  LoopbackHTTPServer server_;
};

TEST_F(Ranking, FastestFirstOnTheContinuousClock) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  ProbeResults results;
  const ReplyBody file = ReplyBody::pattern(1 << 20);
  server_.respond([&](const testing::ReceivedRequest& request) {
    ScriptedReply reply = request.path.starts_with("/a/") ? ScriptedReply::json(404, "{}") : ScriptedReply::file(file);
    // The gate is the letter after the first slash, so "/b/sub/model.bin" waits for open("b"). The
    // test thereby decides the order in which replies finish.
    reply.gate = request.path.substr(1, 1);
    return reply;
  });
  const std::vector<std::string> bases = {server_.url("/a"), server_.url("/b"), server_.url("/c")};
  Task<std::vector<std::string>> ranking([&] { return ModelCatalog::rankBySpeed(bases, "sub/model.bin", *session_); });

  // All three requests must have arrived before the clock moves, so that each probe has taken its
  // start time at zero.
  ASSERT_TRUE(server_.waitForRequests(3));
  clock.advance(100ms);
  server_.open("c");
  // Waiting here makes sure that c's end time is read before the clock moves on. Then b finishes
  // at 100 + 200 = 300 ms.
  EXPECT_EQ(results.waitFor(2), std::chrono::nanoseconds(100ms));
  clock.advance(200ms);
  server_.open("b");
  EXPECT_EQ(results.waitFor(1), std::chrono::nanoseconds(300ms));
  // The 404 gives no time at all, so a ranks last because it failed, not because it answered last.
  server_.open("a");
  EXPECT_EQ(results.waitFor(0), std::nullopt);

  EXPECT_EQ(ranking.value(), (std::vector<std::string>{bases[2], bases[1], bases[0]}));
  for (const auto& request : server_.requests()) {
    // The range includes both ends, so 0 to 262143 asks for 262144 bytes.
    EXPECT_EQ(request.header("Range"), "bytes=0-262143") << request.path;
    EXPECT_TRUE(request.path.ends_with("/sub/model.bin")) << request.path;
  }
}

TEST_F(Ranking, FailuresKeepTheirInputOrderAfterTheTimed) {
  TempFolder folder;
  folder.write("pack/model.bin", std::string(1000, 'f'));
  server_.respond([](const testing::ReceivedRequest& request) {
    if (request.path.starts_with("/ok/")) return ScriptedReply::file(ReplyBody::pattern(300000));
    return ScriptedReply::json(request.path.starts_with("/e500/") ? 500 : 404, "{}");
  });
  // Started only to obtain a port and then stopped, so the address is well formed but nothing
  // listens there.
  LoopbackHTTPServer closed;
  const std::string refused = closed.url("/gone");
  closed.stop();
  const std::string fileBase = "file://" + (folder / "pack").string();

  // Mixes server errors, a file URL, a refused connection and text that is not a URL. Each must
  // count as a failed probe without ending the ranking, so the result equals the input.
  const std::vector<std::string> failing = {server_.url("/e500"), fileBase, refused, "not a url", server_.url("/e404")};
  EXPECT_EQ(ModelCatalog::rankBySpeed(failing, "model.bin", *session_), failing);

  // The one base that answers moves to the front, while the two failures keep their relative
  // order.
  const std::vector<std::string> mixed = {fileBase, server_.url("/e404"), server_.url("/ok")};
  EXPECT_EQ(ModelCatalog::rankBySpeed(mixed, "model.bin", *session_),
            (std::vector<std::string>{mixed[2], mixed[0], mixed[1]}))
      << "a file URL is not an HTTP reply: it ranks among the failures";
}

// Forwards to the real session and samples the heap at every piece of the body.
class HeapWatch final : public HTTPSession {
 public:
  // Keeps a reference, so the real session must outlive this wrapper.
  explicit HeapWatch(HTTPSession& real) : real_(real) {}
  HTTPResponse send(const HTTPRequest& request, std::stop_token token) override { return real_.send(request, token); }
  void stream(const HTTPRequest& request, HTTPStreamReceiver& receiver, std::stop_token token) override {
    struct Sampling final : HTTPStreamReceiver {
      HTTPStreamReceiver& inner;
      // The baseline is read when the receiver is built, before streaming starts, so peak holds
      // growth and not total use.
      std::size_t start = heapInUse();
      std::size_t peak = 0;
      std::uint64_t bytes = 0;
      explicit Sampling(HTTPStreamReceiver& receiver) : inner(receiver) {}
      Disposition didReceiveResponse(const HTTPResponseHead& head) override { return inner.didReceiveResponse(head); }
      // Samples after the inner receiver has handled the piece, so that anything it keeps is
      // counted.
      void didReceiveData(std::string_view piece) override {
        inner.didReceiveData(piece);
        bytes += piece.size();
        const std::size_t now = heapInUse();
        // The sizes are unsigned: if the heap has shrunk below the baseline, the subtraction would
        // wrap to a huge number.
        if (now > start) peak = std::max(peak, now - start);
      }
    } sampling(receiver);
    real_.stream(request, sampling, token);
    peakGrowth = sampling.peak;
    received = sampling.bytes;
  }

  // uordblks counts blocks in use from the ordinary heap and hblkhd those obtained through mmap.
  // Large buffers often land in the second, so leaving it out could hide a body held in memory.
  static std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  }

  std::size_t peakGrowth = 0;
  std::uint64_t received = 0;

 private:
  HTTPSession& real_;
};

TEST_F(Ranking, AWholeFileInsteadOfTheRangeIsTimedButNeverHeld) {
  ScriptedReply whole;
  whole.contentType = "application/octet-stream";
  whole.body = ReplyBody::pattern(64u << 20);
  // The server ignores the requested range and sends 64 MiB, which the probe has to read through
  // without collecting it.
  whole.honoursRange = false;
  server_.respond([&](const auto& request) {
    return request.path.starts_with("/whole/") ? whole : ScriptedReply::json(404, "{}");
  });
  HeapWatch watch(*session_);
  const std::vector<std::string> bases = {server_.url("/missing"), server_.url("/whole")};
  EXPECT_EQ(ModelCatalog::rankBySpeed(bases, "model.bin", watch), (std::vector<std::string>{bases[1], bases[0]}));
  EXPECT_EQ(watch.received, 64u << 20) << "the whole body went through";
  // The limit is a quarter of the body. The reading covers the whole process, the loopback server
  // included, so some growth is expected.
  EXPECT_LT(watch.peakGrowth, std::size_t{16} << 20);
}

TEST_F(Ranking, CancellingTheRankingFailsTheProbesStillRunning) {
  server_.respond([](const auto& request) {
    ScriptedReply reply = ScriptedReply::file(ReplyBody::pattern(300000));
    // No call opens this gate, so the slow probes can end only through the cancel.
    if (!request.path.starts_with("/fast/")) reply.gate = "never";
    return reply;
  });
  ProbeResults results;
  const std::vector<std::string> bases = {server_.url("/slow1"), server_.url("/fast"), server_.url("/slow2")};
  Task<std::vector<std::string>> ranking([&] { return ModelCatalog::rankBySpeed(bases, "m.bin", *session_); });
  // The fast base must have its time before the cancel, or it would fail along with the others and
  // the input order would come back.
  ASSERT_TRUE(results.waitFor(1));
  ASSERT_TRUE(server_.waitForRequests(3));
  ranking.cancel();
  // Cancelling doesn't make value() throw here: the ranking still returns a full list, with the
  // timed base first and the cancelled ones after it in input order.
  EXPECT_EQ(ranking.value(), (std::vector<std::string>{bases[1], bases[0], bases[2]}));
}

TEST(BuiltinManifests, OnePerPackAndAClearErrorOtherwise) {
  for (std::string_view id : ModelCatalog::packIDs) {
    const ModelPackageManifest manifest = ModelCatalog::builtinManifest(id);
    EXPECT_EQ(manifest.name, id);
    EXPECT_FALSE(manifest.files.empty()) << id << ": an empty folder must not read as installed";
  }
  // An unlisted name, one that climbs out of the folder and an empty one all end in the same
  // error, whose text repeats the id as given.
  for (const char* id : {"nope", "../zh-qwen3", ""}) {
    try {
      ModelCatalog::builtinManifest(id);
      ADD_FAILURE() << id;
    } catch (const ModelCatalog::BuiltinManifestError& error) {
      EXPECT_EQ(std::string(error.what()),
                "The built-in model manifest ModelManifests/" + std::string(id) + ".json is missing or damaged");
    }
  }

  TempFolder folder;
  folder.write("Vorn_VornCore.bundle/en.json", "{}");
  // Valid JSON but without a files list. It must be refused as damaged, not read as a pack with no
  // files.
  folder.write("Vorn_VornCore.bundle/ModelManifests/speaker.json", R"({"name":"speaker","version":"1"})");
  // Puts the fixture bundle in place of the real resources until the test ends, so the lookup
  // finds the manifest above.
  ScopedModuleResources fixture(ResourceBundle::open(folder / "Vorn_VornCore.bundle"));
  EXPECT_THROW(ModelCatalog::builtinManifest("speaker"), ModelCatalog::BuiltinManifestError);
}

}  // namespace
}  // namespace vorn
