#pragma once
// The key file: the secret store of a Linux user where no secret service answers (see
// UserSecretStore), and where keys wait to move into one. One JSON file, by default
// $XDG_CONFIG_HOME/vorn/keychain/items.json (XDG_CONFIG_HOME defaults to ~/.config), in a
// folder of its own with mode 0700:
//
//   {"version":1,"services":{"<service>":{"<account>":"<data in Base64>"}}}
//
// The file has mode 0600 from its first byte and every change replaces it atomically
// through FileIO::current() (a new file written and fully synced, renamed over the old,
// the folder synced), so a crash or a full disk leaves the previous items readable.
// A file that cannot be read answers ioError, and one that is not of the form above
// answers damagedStore, to reads and writes alike: it is never replaced, so a value the
// store cannot read is never lost by the next write. A missing file is an empty store.
// Calls are serialised by one lock per process; two processes writing at once race, and
// the last whole file wins. Nothing here logs a value.

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/SecretStore.hpp"

namespace vorn {

class ProcessInfo;

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file);

  std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t copy(std::string_view service, std::string_view account, std::string& data) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  std::int32_t removeAll(std::string_view service) override;

  struct Item {
    std::string service;
    std::string account;
    std::string data;
  };
  // Every item of the file, by service, then account; empty for a missing file. The
  // statuses of copy() for a file that cannot be read.
  std::int32_t list(std::vector<Item>& items);

  const std::filesystem::path& file() const { return file_; }

  // Where the user's store lives for the given process environment.
  static std::filesystem::path defaultFile(const ProcessInfo& process);

 private:
  std::filesystem::path file_;
};

}  // namespace vorn
