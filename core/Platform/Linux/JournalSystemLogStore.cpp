#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "Platform/Linux/JournalSystemLog.hpp"
#include "Platform/SystemLogStore.hpp"

namespace vorn {

namespace {

using std::chrono::system_clock;

[[noreturn]] void fail(int negativeErrno) { throw SystemLogStoreError("NSPOSIXErrorDomain", -negativeErrno); }

// The value of `field` in the current entry, without its "NAME=" prefix; none when the
// entry has no such field.
std::optional<std::string_view> field(sd_journal* journal, std::string_view name) {
  const void* data = nullptr;
  size_t length = 0;
  std::string key(name);
  const int result = sd_journal_get_data(journal, key.c_str(), &data, &length);
  if (result == -ENOENT) return std::nullopt;
  if (result < 0) fail(result);
  std::string_view text(static_cast<const char*>(data), length);
  if (text.size() <= name.size() || text[name.size()] != '=') return std::nullopt;
  return text.substr(name.size() + 1);
}

SystemLogEntry::Level levelOf(std::optional<std::string_view> priority) {
  if (!priority || priority->size() != 1) return SystemLogEntry::Level::undefined;
  switch ((*priority)[0]) {
    case '0': case '1': case '2': return SystemLogEntry::Level::fault;
    case '3': case '4': return SystemLogEntry::Level::error;
    case '5': return SystemLogEntry::Level::notice;
    case '6': return SystemLogEntry::Level::info;
    case '7': return SystemLogEntry::Level::debug;
    default: return SystemLogEntry::Level::undefined;
  }
}

class JournalReader final : public SystemLogStore::Reader {
 public:
  explicit JournalReader(sd_journal* journal) : journal_(journal) {}
  ~JournalReader() override { sd_journal_close(journal_); }

  void entries(std::string_view subsystem, system_clock::time_point from,
               const std::function<bool(const SystemLogEntry&)>& visit) override {
    try {
      read(subsystem, from, visit);
    } catch (const std::bad_alloc&) {
      fail(-ENOMEM);
    }
  }

 private:
  void read(std::string_view subsystem, system_clock::time_point from,
            const std::function<bool(const SystemLogEntry&)>& visit) {
    sd_journal_flush_matches(journal_);
    const std::string match = std::string(journalfields::subsystem) + "=" + std::string(subsystem);
    if (int r = sd_journal_add_match(journal_, match.data(), match.size()); r < 0) fail(r);
    // This user's entries only: a member of the journal's readers' groups sees every
    // user's, and another user's run of the same program is not this user's to export.
    // _UID is set by the journal from the sender's credentials, never by the sender, and
    // matches on two fields must both hold.
    const std::string user = "_UID=" + std::to_string(::geteuid());
    if (int r = sd_journal_add_match(journal_, user.data(), user.size()); r < 0) fail(r);
    // Messages are short, but a field cut at the default threshold would be a wrong line.
    if (int r = sd_journal_set_data_threshold(journal_, 0); r < 0) fail(r);

    const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(from.time_since_epoch()).count();
    const std::uint64_t fromMicros = since1970 > 0 ? static_cast<std::uint64_t>(since1970) : 0;
    if (int r = sd_journal_seek_realtime_usec(journal_, fromMicros); r < 0) fail(r);

    int step = 0;
    while ((step = sd_journal_next(journal_)) > 0) {
      std::uint64_t micros = 0;
      if (int r = sd_journal_get_realtime_usec(journal_, &micros); r < 0) fail(r);
      // The seek lands on the first entry of the period, but entries of several journal
      // files interleave by their own clocks; the period is checked per entry.
      if (micros < fromMicros) continue;

      SystemLogEntry entry;
      entry.kind = SystemLogEntry::Kind::logMessage;
      entry.level = levelOf(field(journal_, "PRIORITY"));
      entry.date = system_clock::time_point(std::chrono::microseconds(micros));
      entry.category = std::string(field(journal_, journalfields::category).value_or(""));
      entry.subsystem = std::string(field(journal_, journalfields::subsystem).value_or(""));
      entry.message = std::string(field(journal_, "MESSAGE").value_or(""));
      // The identifier the sender gave, else the kernel's (shortened) command name.
      auto process = field(journal_, "SYSLOG_IDENTIFIER");
      if (!process) process = field(journal_, "_COMM");
      entry.process = std::string(process.value_or(""));
      if (!visit(entry)) return;
    }
    if (step < 0) fail(step);
  }

  sd_journal* journal_;
};

class JournalSystemLogStore final : public SystemLogStore {
 public:
  std::unique_ptr<Reader> open() override {
    sd_journal* journal = nullptr;
    // Every journal file of this machine, the system's and each user's.
    if (int r = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY); r < 0) fail(r);
    try {
      return std::make_unique<JournalReader>(journal);
    } catch (...) {
      sd_journal_close(journal);
      fail(-ENOMEM);
    }
  }
};

std::mutex currentLock;
std::shared_ptr<SystemLogStore>& currentSlot() {
  static std::shared_ptr<SystemLogStore> slot;
  return slot;
}

std::string describe(const std::string& domain, std::int64_t code) { return domain + "#" + std::to_string(code); }

}  // namespace

SystemLogStoreError::SystemLogStoreError(std::string domain, std::int64_t code)
    : std::runtime_error(describe(domain, code)), domain_(std::move(domain)), code_(code) {}

std::shared_ptr<SystemLogStore> SystemLogStore::system() {
  static const std::shared_ptr<SystemLogStore> instance = std::make_shared<JournalSystemLogStore>();
  return instance;
}

std::shared_ptr<SystemLogStore> SystemLogStore::current() {
  {
    std::lock_guard guard(currentLock);
    if (currentSlot()) return currentSlot();
  }
  return system();
}

std::shared_ptr<SystemLogStore> SystemLogStore::exchangeCurrent(std::shared_ptr<SystemLogStore> store) {
  std::lock_guard guard(currentLock);
  std::swap(currentSlot(), store);
  return store;
}

ScopedSystemLogStore::ScopedSystemLogStore(std::shared_ptr<SystemLogStore> store)
    : previous_(SystemLogStore::exchangeCurrent(std::move(store))) {}

ScopedSystemLogStore::~ScopedSystemLogStore() { SystemLogStore::exchangeCurrent(std::move(previous_)); }

}  // namespace vorn
