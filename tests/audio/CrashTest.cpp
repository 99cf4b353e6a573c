// A recording killed without warning: a child process (this test binary, run in its child
// mode) feeds a known sequence into segments, reporting how far it got, and is killed with
// SIGKILL in the middle of a segment or of a compression. What it leaves must be readable,
// repairable and exactly the audio it reported, at least.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Audio/Manifest.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Database/AppDatabase.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The counts checked at the end rest on these two numbers: a 2-s segment is 16,000 frames, so
// 88,000 frames make five whole segments (80,000) and 8,000 frames of a sixth.
constexpr double kRate = 8000;
constexpr std::int64_t kFeed = 88000;  // five 2-s segments and a part of the sixth

// 7919 is odd, so 65,536 samples in a row are all different and a lost, repeated or shifted sample
// shows. Sample 0 is -32768, sample 1 is -24849.
std::int16_t sequence(std::int64_t i) { return static_cast<std::int16_t>((i * 7919) % 65536 - 32768); }

void say(const std::string& line) {
  // Line and newline go out in one call, so a line said by a compressing thread does not split one
  // from the feeding loop.
  std::fputs((line + "\n").c_str(), stdout);
  // Stdout is a pipe here and so fully buffered; without the flush the parent would wait for lines
  // still in the child's memory, which SIGKILL would discard.
  std::fflush(stdout);
}

// The file layer of a child that must die in the middle of a compression: the first write
// of a compression's temporary file writes half its bytes, says so, and never returns.
class StallingCompressionIO final : public FileIO {
 public:
  std::unique_ptr<WritableFile> open(const fs::path& file, Open how, mode_t permissions) override {
    auto real = FileIO::system().open(file, how, permissions);
    // Only names containing ".flactmp" stall. The segments and the journal keep the real file, so
    // feeding goes on while a compression hangs.
    if (file.filename().string().find(".flactmp") == std::string::npos) return real;
    return std::make_unique<Stalling>(std::move(real));
  }
  void rename(const fs::path& from, const fs::path& to) override { FileIO::system().rename(from, to); }
  void syncFolder(const fs::path& folder) override { FileIO::system().syncFolder(folder); }
  void remove(const fs::path& path) override { FileIO::system().remove(path); }
  void removeTree(const fs::path& path) override { FileIO::system().removeTree(path); }
  void copy(const fs::path& from, const fs::path& to, std::optional<mode_t> permissions) override {
    FileIO::system().copy(from, to, permissions);
  }
  void move(const fs::path& from, const fs::path& to) override { FileIO::system().move(from, to); }
  void createDirectories(const fs::path& folder, mode_t permissions) override {
    FileIO::system().createDirectories(folder, permissions);
  }
  void replaceAtomically(const fs::path& file, std::string_view bytes, mode_t permissions) override {
    FileIO::system().replaceAtomically(file, bytes, permissions);
  }
  std::uint64_t availableCapacity(const fs::path& path) override { return FileIO::system().availableCapacity(path); }
  std::unique_ptr<WritableFile> openBelow(const PathBelow& file, Open how, mode_t permissions) override {
    return FileIO::system().openBelow(file, how, permissions);
  }
  void createDirectoriesBelow(const PathBelow& folder, mode_t permissions) override {
    FileIO::system().createDirectoriesBelow(folder, permissions);
  }
  void removeBelow(const PathBelow& path) override { FileIO::system().removeBelow(path); }
  void renameBelow(const PathBelow& from, const PathBelow& to) override { FileIO::system().renameBelow(from, to); }

 private:
  class Stalling final : public WritableFile {
   public:
    explicit Stalling(std::unique_ptr<WritableFile> real) : real_(std::move(real)) {}
    void write(std::string_view bytes) override {
      // The half is written before it is announced, so when the parent hears "compressing" the
      // temporary file has already been begun.
      real_->write(bytes.substr(0, bytes.size() / 2));
      say("compressing");
      // pause() returns after a handled signal, hence the loop: this write must not complete.
      for (;;) ::pause();
    }
    void writeAt(std::uint64_t offset, std::string_view bytes) override { real_->writeAt(offset, bytes); }
    void truncate(std::uint64_t size) override { real_->truncate(size); }
    std::uint64_t size() override { return real_->size(); }
    void flush() override { real_->flush(); }
    void fullSync() override { real_->fullSync(); }
    void close() override { real_->close(); }
    const fs::path& path() const override { return real_->path(); }

   private:
    std::unique_ptr<WritableFile> real_;
  };
};

// The child: not a test of its own; it runs only when the parent starts it.
TEST(CrashChild, FeedsSegments) {
  // Without the variable the test skips, so an ordinary run of the whole binary does not end up in
  // the endless wait below.
  const char* folder = std::getenv("VORN_CRASH_CHILD_DIR");
  if (!folder) {
    GTEST_SKIP() << "not a test of its own: the process the Kills/CrashTest tests start and kill mid-write "
                    "(they set VORN_CRASH_CHILD_DIR); run alone it has nothing to do";
  }
  const char* modeName = std::getenv("VORN_CRASH_CHILD_MODE");
  const std::string mode = modeName ? modeName : "segment";
  StallingCompressionIO stalling;
  std::optional<ScopedFileIO> scoped;
  if (mode == "compression") scoped.emplace(stalling);

  const fs::path audio = folder;
  Manifest::append(audio, Manifest::captureLine("microphoneOnly", false, false), false);
  Manifest::append(audio, Manifest::anchorLine("mic", 1000000), false);
  SegmentedTrackWriter writer(audio, "mic", kRate, 2, 1);
  // 800 frames are 0.1 s: 20 pieces fill a segment, and 110 pieces reach kFeed exactly.
  std::vector<std::int16_t> piece(800);
  while (writer.totalFrames() < kFeed) {
    // The total does not move until the append below, so it is the track position of the piece's
    // first sample.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = sequence(writer.totalFrames() + static_cast<std::int64_t>(i));
    writer.append(piece.data(), static_cast<std::int64_t>(piece.size()));
    // Said only after append has returned: the parent holds the repair to each total reported, so
    // a total must not run ahead of the audio handed over.
    say("total " + std::to_string(writer.totalFrames()));
  }
  // In compression mode the parent waits for this line as well as for "compressing", so the
  // stalled write must not be on this thread.
  say("fed");
  for (;;) ::pause();  // until the parent kills it
}

// The pid stays -1 when no child could be started. The output is the read end of the child's
// stdout, which whoever started the child closes.
struct Child {
  pid_t pid = -1;
  int output = -1;
};

// Starts this same executable with a filter for the child test and its stdout on a pipe. Arguments
// and environment are built before the fork, because the forked copy of a process with threads may
// do little more than dup2 and exec.
Child startChild(const fs::path& audio, const std::string& mode) {
  std::vector<std::string> arguments = {fs::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=CrashChild.FeedsSegments"};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  // These two come before the inherited variables, since getenv takes the first match should the
  // parent's environment already hold them.
  std::vector<std::string> environment = {"VORN_CRASH_CHILD_DIR=" + audio.string(), "VORN_CRASH_CHILD_MODE=" + mode};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe[2];
  // Both pipe ends close at the exec, but the copy dup2 makes on stdout does not inherit that flag
  // and stays open. The parent then closes its own write end, or it would never see the end of
  // file when the child dies.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  return {pid, pipe[0]};
}

// Reads the child's lines until `done` says so or the child ends; the last total reported.
template <class Done>
std::int64_t follow(const Child& child, Done done) {
  // A read can end inside a line: "total 8" waits here until "000\n" arrives.
  std::string pending;
  std::int64_t total = 0;
  bool compressing = false, fed = false;
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < guard) {
    pollfd event{child.output, POLLIN, 0};
    // The one-second timeout brings a silent child back to the 60-second guard. When the guard
    // runs out, the total so far is returned and the caller's check on it fails.
    if (::poll(&event, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      // The child's stdout also carries the test framework's own lines; whatever matches none of
      // the three forms is ignored.
      if (line.rfind("total ", 0) == 0) total = std::stoll(line.substr(6));
      // The two flags stick once set, because the lines may come in either order and in different
      // reads.
      compressing |= line == "compressing";
      fed |= line == "fed";
    }
    // Asked after each read rather than each line, so the total includes every complete line
    // received so far.
    if (done(compressing, fed)) break;
  }
  return total;
}

std::vector<std::int16_t> decodeSegments(const fs::path& audio, std::int64_t count) {
  std::vector<std::int16_t> track;
  for (std::int64_t index = 0; index < count; ++index) {
    fs::path file = audio / SegmentedTrackWriter::partialName("mic", index);
    // Dropping the last extension of the partial name gives the name of the finished segment.
    file.replace_extension();
    auto reader = AudioFileReader::system().open(file);
    std::vector<float> samples(static_cast<std::size_t>(reader->length()));
    reader->read(samples.data(), reader->length());
    // A 16-bit value over 32768 is exact in a float, so scaling back and truncating loses nothing:
    // -32768 is read as -1.0 and becomes -32768 again.
    for (float s : samples) track.push_back(static_cast<std::int16_t>(s * 32768.0f));
  }
  return track;
}

// The parameter is the child's mode, handed to it unchanged through the environment.
class CrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashTest, TheRepairRecoversEverySampleReported) {
  testing::TempFolder library;
  const fs::path sessions = library / "sessions";
  const fs::path audio = sessions / "0C3A0C62-36AF-4E5E-9C8B-3B6D6C0E5D11" / "audio";
  fs::create_directories(audio);

  Child child = startChild(audio, GetParam());
  // Must stop the test here: kill() with a pid of -1 would signal every process the user may
  // signal.
  ASSERT_GT(child.pid, 0);
  const bool waitForCompression = GetParam() == "compression";
  // A compression may stall long before feeding ends, so that mode waits for both lines; the other
  // kills as soon as all is fed, with the sixth segment open.
  const std::int64_t reported =
      follow(child, [&](bool compressing, bool fed) { return fed && (compressing || !waitForCompression); });
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.output);
  // Also catches a failed exec, where the child exits with 127 before it can be killed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
  ASSERT_GE(reported, kFeed);

  if (waitForCompression) {
    // Killed half-way through writing the compressed copy: the segment is the PCM original.
    EXPECT_TRUE(fs::exists(audio / ".track-mic-0000.flactmp.caf"));
    // The format code follows the 8-byte file header, the 12-byte chunk header and the 8-byte
    // sample rate: 8 + 12 + 8 = 28.
    EXPECT_EQ(testing::readFile(audio / "track-mic-0000.caf").substr(28, 4), "lpcm");
  }

  AppDatabase database = AppDatabase::onDisk(library.path());
  auto recovered = database.reconcileOnLaunch(sessions);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].sessionPath, audio.string());
  std::int64_t segments = 0;
  for (const auto& entry : fs::directory_iterator(audio)) {
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    const std::string name = entry.path().filename().string();
    // The compression's temporary file starts with a dot, so it is not counted as a segment.
    if (name.rfind("track-mic-", 0) == 0) ++segments;
  }
  EXPECT_EQ(segments, 6);

  // Exactly the fed sequence, at least as far as reported.
  std::vector<std::int16_t> track = decodeSegments(audio, segments);
  EXPECT_GE(static_cast<std::int64_t>(track.size()), reported);
  // Stops at the first difference, since one lost sample would make nearly all later ones differ
  // too.
  for (std::size_t i = 0; i < track.size(); ++i) ASSERT_EQ(track[i], sequence(static_cast<std::int64_t>(i))) << i;
  // For 88,000 frames this is 11,000 ms.
  EXPECT_EQ(recovered[0].durationMs, static_cast<std::int64_t>(track.size()) * 1000 / 8000);

  // Every journal line parses; the records tile the track.
  const std::string journal = testing::readFile(audio / "manifest.jsonl");
  // back() on an empty string is undefined, so an empty journal ends the test here.
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), '\n');
  std::int64_t start = 0, records = 0;
  for (std::size_t at = 0; at < journal.size();) {
    const std::size_t end = journal.find('\n', at);
    const std::string line = journal.substr(at, end - at);
    at = end + 1;
    auto object = nlohmann::json::parse(line);  // throws on a broken line
    // Lines with an "event" field are not segment records and take no part in the tiling.
    if (object.contains("event")) continue;
    auto record = decodeJSON<SegmentedTrackWriter::SegmentRecord>(line);
    // Each record must begin where the one before it ended: 0, 16,000, 32,000, 48,000, 64,000.
    EXPECT_EQ(record.startSample, start);
    EXPECT_EQ(record.frames, 16000);
    start += record.frames;
    ++records;
  }
  // One fewer than the files: the sixth segment was still open at the kill and is recovered
  // without a record.
  EXPECT_EQ(records, 5);
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashTest, ::testing::Values("segment", "compression"),
                         [](const auto& info) { return "mid_" + info.param; });

}  // namespace
}  // namespace vorn
