#include "Platform/Linux/FileUserDefaults.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "Platform/AppFolders.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/StandardFolders.hpp"

namespace vorn {

namespace {

// Deeper values than this are refused: the destructor of a parsed value recurses, so a
// hand-edited or hostile file must not be able to exhaust the stack.
constexpr int kMaxDepth = 256;

// A write that failed is tried again by a later read after this wait, doubled at each
// failure up to the longest: a disk that stays full is not tried at every read, and one
// that has room again is written within a minute of the next read.
constexpr std::chrono::nanoseconds kFirstRetryDelay = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kLongestRetryDelay = std::chrono::minutes(1);

std::atomic<DeferredWriteObserver> deferredWriteObserver{nullptr};
std::atomic<UnwrittenChangeObserver> unwrittenChangeObserver{nullptr};

// The file as it is now: none when it is not there (ENOENT, ENOTDIR). Any other failure
// (EIO, EACCES on a folder above it, ELOOP, a network file system's ETIMEDOUT) says
// nothing of the file, which may well hold settings: it throws filesystem_error.
FileUserDefaults::Stamp stampOf(const std::filesystem::path& file) {
  try {
    FileIO::current().lookingAt(file);
  } catch (const std::filesystem::filesystem_error& error) {
    if (isMissingFileError(error)) return {};
    throw;
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {};
    throw std::filesystem::filesystem_error("cannot look at file", file, std::error_code(error, std::generic_category()));
  }
  FileUserDefaults::Stamp stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<unsigned long long>(info.st_size);
  stamp.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

// Whether a failed read says that the file's content cannot be used: it is no regular
// file (EISDIR, EINVAL) or is over the ceiling (EFBIG).
bool isUnusableContent(const std::exception& error) {
  const auto* failure = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
  if (!failure) return false;
  const std::error_code& code = failure->code();
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return code.value() == EISDIR || code.value() == EINVAL || code.value() == EFBIG;
}

// What reading the file gave: its object; or none, because it has gone since it was
// looked at (`missing`), because its content cannot be used (not a regular file, over
// the ceiling, not a JSON object, nested too deep) or, with `passing`, because the read
// failed in a way that says nothing of the content (EMFILE, EIO, EACCES...), whose error
// it keeps.
struct ReadResult {
  std::optional<nlohmann::json> object;
  bool missing = false;
  bool passing = false;
  std::error_code error{};
};

ReadResult readObject(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = readFile(file, kOwnFileReadLimit);
  } catch (const std::exception& error) {
    if (isMissingFileError(error)) return {nlohmann::json::object(), true, false};
    const auto* failure = dynamic_cast<const std::system_error*>(&error);
    return {std::nullopt, false, !isUnusableContent(error), failure ? failure->code() : std::error_code()};
  }
  bool tooDeep = false;
  auto limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  nlohmann::json parsed = nlohmann::json::parse(bytes, limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || !parsed.is_object()) return {};
  return {std::move(parsed)};
}

}  // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

FileUserDefaults::~FileUserDefaults() {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) {
      // Nothing will try again after this: one more read and, unless it fails, a write at
      // once. No clock is read, for at exit the clock may already be gone.
      try {
        refreshLocked();
        if (!readFailed_) {
          if (const std::optional<std::error_code> failed = writeLocked()) lastError_ = *failed;
        }
      } catch (const std::exception&) {
        // What is still pending is reported below, with the last error known.
      }
      for (const auto& [key, change] : pending_) notices_.push_back({UnwrittenChange::notSaved, key, lastError_});
    }
    notices.swap(notices_);
  }
  report(false, notices);
}

std::filesystem::path FileUserDefaults::defaultFile(const ProcessInfo& process) {
  return AppFolders::config(*StandardFolders::of(process)) / "defaults.json";
}

bool FileUserDefaults::refreshLocked() const {
  // A look or a read that failed for a passing reason says nothing of the file: what was
  // loaded stays, nothing is written until a read succeeds, and the next call reads again.
  Stamp now;
  try {
    now = stampOf(file_);
  } catch (const std::filesystem::filesystem_error& error) {
    readFailed_ = true;
    lastError_ = error.code();
    return false;
  }
  if (loaded_ && now == stamp_ && !readFailed_) return false;
  ReadResult read = now.exists ? readObject(file_) : ReadResult{nlohmann::json::object()};
  readFailed_ = read.passing;
  if (readFailed_) {
    lastError_ = read.error;
    return false;
  }
  unreadable_ = !read.object;
  values_ = read.object ? std::move(*read.object) : nlohmann::json::object();
  // A file that went between the look and the read is looked at afresh next time.
  stamp_ = read.missing ? Stamp{} : now;
  loaded_ = true;
  if (pending_.empty()) return false;
  // What the user changed and no write has taken yet goes over what the file holds, to be
  // written now, so that neither this store nor another reader loses it.
  for (const auto& [key, change] : pending_) {
    if (change.value) {
      values_[key] = *change.value;
    } else {
      values_.erase(key);
    }
  }
  return true;
}

bool FileUserDefaults::retryDueLocked() const {
  return !pending_.empty() && !readFailed_ && retryAt_ && ContinuousClock::current().now() >= *retryAt_;
}

void FileUserDefaults::persistLocked() const {
  // Written now, the values this store holds would replace settings it could not read.
  if (readFailed_) return;
  const std::optional<std::error_code> failed = writeLocked();
  if (!failed) {
    retryAt_.reset();
    return;
  }
  lastError_ = *failed;
  for (auto& [key, change] : pending_) {
    if (change.reported) continue;
    change.reported = true;
    notices_.push_back({UnwrittenChange::writeFailed, key, *failed});
  }
  retryDelay_ = retryAt_ ? std::min(retryDelay_ * 2, kLongestRetryDelay) : kFirstRetryDelay;
  retryAt_ = ContinuousClock::current().now() + retryDelay_;
}

std::optional<std::error_code> FileUserDefaults::writeLocked() const {
  // Invalid UTF-8 in a stored text is written as U+FFFD rather than refused, so one bad
  // value can never make the whole store unwritable.
  std::string bytes = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  try {
    if (file_.has_parent_path()) FileIO::current().createDirectories(file_.parent_path());
    // Settings this store could not read are set aside, not written over: a file of a
    // newer version, or one the user is halfway through editing, keeps what it held.
    if (unreadable_) {
      setAsideUnreadable(file_);
      unreadable_ = false;
    }
    writeFileAtomically(file_, bytes);
  } catch (const std::filesystem::filesystem_error& error) {
    // The changes stay pending; the stamp still names the file as it was, so an outside
    // change will be read again and the changes laid over it.
    return error.code();
  }
  pending_.clear();
  try {
    stamp_ = stampOf(file_);
  } catch (const std::filesystem::filesystem_error&) {
    // Unknown, so the next call reads the file again.
    stamp_ = Stamp{};
  }
  return std::nullopt;
}

bool FileUserDefaults::keepLocked(std::string_view key, std::optional<nlohmann::json> value) {
  auto found = pending_.find(key);
  if (found == pending_.end()) found = pending_.emplace(std::string(key), Pending{}).first;
  // A change that replaces one already reported unwritten is not reported again.
  found->second.value = std::move(value);
  return readFailed_;
}

void FileUserDefaults::report(bool deferred, const std::vector<Notice>& notices) const {
  if (const DeferredWriteObserver observer = deferredWriteObserver.load(); deferred && observer) observer(file_);
  if (notices.empty()) return;
  if (const UnwrittenChangeObserver observer = unwrittenChangeObserver.load()) {
    for (const Notice& notice : notices) observer(notice.what, file_, notice.key, notice.error);
  }
}

std::optional<nlohmann::json> FileUserDefaults::object(std::string_view key) const {
  std::optional<nlohmann::json> value;
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    if (refreshLocked() || retryDueLocked()) persistLocked();
    if (auto found = values_.find(key); found != values_.end()) value = *found;
    notices.swap(notices_);
  }
  report(false, notices);
  return value;
}

void FileUserDefaults::set(std::string_view key, nlohmann::json value) {
  bool deferred = false;
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    refreshLocked();
    values_[std::string(key)] = value;
    deferred = keepLocked(key, std::move(value));
    persistLocked();
    notices.swap(notices_);
  }
  report(deferred, notices);
}

void FileUserDefaults::remove(std::string_view key) {
  bool deferred = false;
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    const bool owed = refreshLocked();
    auto found = values_.find(key);
    const bool present = found != values_.end();
    if (present) values_.erase(found);
    // Unread, the file may hold the key even when memory does not: the removal is kept
    // like any other change.
    if (present || readFailed_) {
      deferred = keepLocked(key, std::nullopt);
      persistLocked();
    } else if (owed || retryDueLocked()) {
      persistLocked();
    }
    notices.swap(notices_);
  }
  report(deferred, notices);
}

UserDefaults& UserDefaults::standard() {
  // Destroyed at a normal exit, after main returns: its destructor is the last chance to
  // write a change a full disk kept back, and to log it as not saved when that fails.
  static FileUserDefaults instance(FileUserDefaults::defaultFile(ProcessInfo::system()));
  return instance;
}

void setDeferredWriteObserver(DeferredWriteObserver observer) { deferredWriteObserver.store(observer); }

void setUnwrittenChangeObserver(UnwrittenChangeObserver observer) { unwrittenChangeObserver.store(observer); }

}  // namespace vorn
