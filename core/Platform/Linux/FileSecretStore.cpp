/*
 * Keeps secrets in one JSON file, grouped by service and then by account. Each operation on the
 * store takes a process-wide lock and loads the whole file; those that change something edit the
 * loaded map and save all of it back, and nothing is cached between calls. Results are
 * SecretStatus codes. When a load fails the operation returns before saving, so a file that cannot
 * be understood is never overwritten.
 */
#include "Platform/Linux/FileSecretStore.hpp"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;
using Accounts = std::map<std::string, std::string, std::less<>>;
using Items = std::map<std::string, Accounts, std::less<>>;

// load() treats a file with any other version as damaged.
constexpr int kFormatVersion = 1;
// The file is three objects deep; anything deeper is not ours, and must not reach the
// recursive destructor of a parsed value.
constexpr int kMaxDepth = 4;

// One lock for all FileSecretStore objects, since two of them may name the same file. It is held
// from load to save, or one thread's change could overwrite another's. It does not reach other
// processes.
std::mutex& processLock() {
  static std::mutex lock;
  return lock;
}

// Secrets may be arbitrary bytes, which a JSON string cannot hold, so they are stored as base64.
std::string toBase64(std::string_view bytes) {
  // Four letters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8 letters, and none give
  // none. EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict: the standard alphabet, padded to whole quads, "=" only at the end.
std::optional<std::string> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // "QUI=" has a padding of 1 and "QQ==" of 2.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // EVP_DecodeBlock tolerates whitespace around the text, so every letter before the padding is
  // checked here first. This also refuses "=" anywhere but at the end.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Letter(text[i])) return std::nullopt;
  }
  std::string bytes(3 * (text.size() / 4), '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (decoded < 0 || static_cast<std::size_t>(decoded) < padding) return std::nullopt;
  // The decoder counts padding as zero bytes: "QQ==" decodes to 3 bytes, of which 3 - 2 = 1 is
  // real.
  bytes.resize(static_cast<std::size_t>(decoded) - padding);
  return bytes;
}

std::int32_t statusOf(const std::error_code& error) {
  switch (error.value()) {
    case ENOSPC:
    case EDQUOT:
      return SecretStatus::diskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return SecretStatus::writePermission;
    default:
      return SecretStatus::ioError;
  }
}

// `items` means something only when `status` is success.
struct Loaded {
  std::int32_t status = SecretStatus::success;
  Items items;
};

Loaded load(const fs::path& file) {
  std::string bytes;
  try {
    bytes = readFile(file, kOwnFileReadLimit);
  } catch (const fs::filesystem_error& error) {
    // A file that does not exist yet is an empty store, not an error, so the first add() can
    // create it.
    if (error.code() == std::errc::no_such_file_or_directory) return {};
    return {SecretStatus::ioError, {}};
  } catch (...) {
    return {SecretStatus::ioError, {}};
  }

  // Once set, the flag stays set and the callback discards everything that follows. It is checked
  // apart from the parse result, which could still be an object with parts left out.
  bool tooDeep = false;
  auto limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  const nlohmann::json document = nlohmann::json::parse(bytes, limitDepth, /*allow_exceptions=*/false);
  const Loaded damaged{SecretStatus::damagedStore, {}};
  // With exceptions off, malformed text yields a discarded value, which is no object and so ends
  // here too.
  if (tooDeep || !document.is_object()) return damaged;
  const auto version = document.find("version");
  const auto services = document.find("services");
  if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != kFormatVersion ||
      services == document.end() || !services->is_object()) {
    return damaged;
  }
  Loaded loaded;
  for (const auto& [service, accounts] : services->items()) {
    // One bad entry fails the whole load. Skipping it would make the next save erase it from the
    // file.
    if (!accounts.is_object()) return damaged;
    Accounts& kept = loaded.items[service];
    for (const auto& [account, data] : accounts.items()) {
      if (!data.is_string()) return damaged;
      auto bytesOfItem = fromBase64(data.get_ref<const std::string&>());
      if (!bytesOfItem) return damaged;
      kept.emplace(account, std::move(*bytesOfItem));
    }
  }
  return loaded;
}

std::int32_t save(const fs::path& file, const Items& items) {
  nlohmann::json services = nlohmann::json::object();
  for (const auto& [service, accounts] : items) {
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [account, data] : accounts) kept[account] = toBase64(data);
    services[service] = std::move(kept);
  }
  std::string bytes;
  try {
    // Serialized in full before the disk is touched, so a name that cannot be encoded leaves the
    // old file as it was.
    bytes = nlohmann::json{{"version", kFormatVersion}, {"services", std::move(services)}}.dump();
  } catch (const nlohmann::json::exception&) {
    // A service or account name that is no UTF-8 text cannot be written as a JSON key.
    return SecretStatus::decode;
  }
  try {
    FileIO& io = FileIO::current();
    const fs::path folder = file.parent_path();
    io.createDirectories(folder, 0700);
    // A folder made by someone else keeps no wider access than its secrets need.
    ::chmod(folder.c_str(), 0700);
    // Mode 0600 lets only the owner read and write the file.
    io.replaceAtomically(file, bytes, 0600);
  } catch (const fs::filesystem_error& error) {
    return statusOf(error.code());
  } catch (...) {
    return SecretStatus::ioError;
  }
  return SecretStatus::success;
}

// The result points into `items` and is valid only until that entry is changed or removed. The
// maps' transparent comparison allows the lookup without building strings.
const std::string* find(const Items& items, std::string_view service, std::string_view account) {
  const auto accounts = items.find(service);
  if (accounts == items.end()) return nullptr;
  const auto item = accounts->second.find(account);
  return item == accounts->second.end() ? nullptr : &item->second;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

std::int32_t FileSecretStore::update(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(processLock());
  Loaded loaded = load(file_);
  if (loaded.status != SecretStatus::success) return loaded.status;
  // Replaces existing items only; add() is the counterpart that refuses an item already there.
  if (!find(loaded.items, service, account)) return SecretStatus::itemNotFound;
  loaded.items[std::string(service)][std::string(account)] = std::string(data);
  return save(file_, loaded.items);
}

std::int32_t FileSecretStore::add(std::string_view service, std::string_view account, std::string_view data) {
  std::lock_guard lock(processLock());
  Loaded loaded = load(file_);
  if (loaded.status != SecretStatus::success) return loaded.status;
  if (find(loaded.items, service, account)) return SecretStatus::duplicateItem;
  // operator[] creates the service's map when this is its first account.
  loaded.items[std::string(service)][std::string(account)] = std::string(data);
  return save(file_, loaded.items);
}

std::int32_t FileSecretStore::copy(std::string_view service, std::string_view account, std::string& data) {
  std::lock_guard lock(processLock());
  const Loaded loaded = load(file_);
  if (loaded.status != SecretStatus::success) return loaded.status;
  const std::string* item = find(loaded.items, service, account);
  if (!item) return SecretStatus::itemNotFound;
  // Assigned only on success; on any failure the caller's string keeps its content.
  data = *item;
  return SecretStatus::success;
}

std::int32_t FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(processLock());
  Loaded loaded = load(file_);
  if (loaded.status != SecretStatus::success) return loaded.status;
  const auto accounts = loaded.items.find(service);
  if (accounts == loaded.items.end() || accounts->second.erase(std::string(account)) == 0) {
    return SecretStatus::itemNotFound;
  }
  // Removing the last account drops the service too, so no empty object is left in the file.
  if (accounts->second.empty()) loaded.items.erase(accounts);
  return save(file_, loaded.items);
}

std::int32_t FileSecretStore::removeAll(std::string_view service) {
  std::lock_guard lock(processLock());
  Loaded loaded = load(file_);
  if (loaded.status != SecretStatus::success) return loaded.status;
  const auto accounts = loaded.items.find(service);
  if (accounts == loaded.items.end()) return SecretStatus::itemNotFound;
  // Drops all accounts of the service with a single save.
  loaded.items.erase(accounts);
  return save(file_, loaded.items);
}

std::int32_t FileSecretStore::list(std::vector<Item>& items) {
  std::lock_guard lock(processLock());
  Loaded loaded = load(file_);
  if (loaded.status != SecretStatus::success) return loaded.status;
  // Cleared only after a successful load, so a failure leaves the caller's list alone.
  items.clear();
  for (auto& [service, accounts] : loaded.items) {
    // The secrets can be moved because `loaded` is a private copy; the names are map keys, hence
    // constant, and are copied. Items come out sorted by service, then by account.
    for (auto& [account, data] : accounts) items.push_back({service, account, std::move(data)});
  }
  return SecretStatus::success;
}

std::filesystem::path FileSecretStore::defaultFile(const ProcessInfo& process) {
  // Beside the user-defaults file, in the same configuration folder.
  return FileUserDefaults::defaultFile(process).parent_path() / "keychain" / "items.json";
}

}  // namespace vorn
