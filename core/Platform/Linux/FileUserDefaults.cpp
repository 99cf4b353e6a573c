#include "Platform/Linux/FileUserDefaults.hpp"

#include <sys/stat.h>

#include <atomic>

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

std::atomic<DeferredWriteObserver> deferredWriteObserver{nullptr};

FileUserDefaults::Stamp stampOf(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  FileUserDefaults::Stamp stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = static_cast<unsigned long long>(info.st_size);
  stamp.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return stamp;
}

// What reading the file gave: its object; or none, because its content cannot be used
// (not a regular file, over the ceiling, not a JSON object, nested too deep) or, with
// `transient`, because the read itself failed this time (EMFILE, EIO...).
struct ReadResult {
  std::optional<nlohmann::json> object;
  bool transient = false;
};

ReadResult readObject(const std::filesystem::path& file) {
  std::string bytes;
  try {
    bytes = readFile(file, kOwnFileReadLimit);
  } catch (const std::exception& error) {
    return {std::nullopt, isTransientFileError(error)};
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

std::filesystem::path FileUserDefaults::defaultFile(const ProcessInfo& process) {
  return AppFolders::config(*StandardFolders::of(process)) / "defaults.json";
}

void FileUserDefaults::refreshLocked() const {
  Stamp now = stampOf(file_);
  if (loaded_ && now == stamp_ && !readFailed_) return;
  ReadResult read = now.exists ? readObject(file_) : ReadResult{nlohmann::json::object()};
  // A read that failed for a passing reason says nothing of the file: what was loaded
  // stays, nothing is written until a read succeeds, and the next call reads again.
  readFailed_ = read.transient;
  if (readFailed_) return;
  unreadable_ = !read.object;
  values_ = read.object ? std::move(*read.object) : nlohmann::json::object();
  stamp_ = now;
  loaded_ = true;
  if (deferred_.empty()) return;
  // What the user changed while the file could not be read goes over what it holds, and
  // is written now, so that neither this store nor another reader loses it.
  for (const auto& [key, value] : deferred_) {
    if (value) {
      values_[key] = *value;
    } else {
      values_.erase(key);
    }
  }
  persistLocked();
}

void FileUserDefaults::persistLocked() const {
  // Written now, the values this store holds would replace settings it could not read.
  if (readFailed_) return;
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
    stamp_ = stampOf(file_);
    deferred_.clear();
  } catch (const std::filesystem::filesystem_error&) {
    // The change stays in memory for this process; the stamp still names the file as it
    // was, so an outside change will be read again (and what was deferred laid over it).
  }
}

bool FileUserDefaults::deferLocked(std::string_view key, std::optional<nlohmann::json> value) {
  if (!readFailed_) return false;
  deferred_.insert_or_assign(std::string(key), std::move(value));
  return true;
}

void FileUserDefaults::reportDeferred() const {
  if (const DeferredWriteObserver observer = deferredWriteObserver.load()) observer(file_);
}

std::optional<nlohmann::json> FileUserDefaults::object(std::string_view key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return *found;
}

void FileUserDefaults::set(std::string_view key, nlohmann::json value) {
  bool deferred = false;
  {
    std::lock_guard lock(mutex_);
    refreshLocked();
    values_[std::string(key)] = value;
    deferred = deferLocked(key, std::move(value));
    persistLocked();
  }
  if (deferred) reportDeferred();
}

void FileUserDefaults::remove(std::string_view key) {
  bool deferred = false;
  {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto found = values_.find(key);
    const bool present = found != values_.end();
    if (present) values_.erase(found);
    // Unread, the file may hold the key even when memory does not: the removal is kept
    // like any other change.
    deferred = deferLocked(key, std::nullopt);
    if (!present && !deferred) return;
    persistLocked();
  }
  if (deferred) reportDeferred();
}

UserDefaults& UserDefaults::standard() {
  static FileUserDefaults instance(FileUserDefaults::defaultFile(ProcessInfo::system()));
  return instance;
}

void setDeferredWriteObserver(DeferredWriteObserver observer) { deferredWriteObserver.store(observer); }

}  // namespace vorn
