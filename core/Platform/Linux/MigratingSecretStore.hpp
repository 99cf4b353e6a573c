#pragma once
// The secret service in front of the key file it replaces: every key of the file moves
// into the service, and leaves the file only once the service has confirmed that it
// holds it, so a key is never in neither place. A key the service does not take (a
// locked keyring the person declined to unlock, a full disk) stays in the file, is still
// read from there, and moves on a later use.
//
// Reads ask the service first and the file only when the service has no such item;
// writes go to the service, and a successful one removes the account's stale entry from
// the file; removals clear both. The file's value wins over an item the service holds
// for the same account: the file is written only while no service answers, so its value
// is the newer one.
//
// Both stores must outlive this one. Safe to call from any thread: two calls that move
// one key at once put the same value in twice, and one of them takes it from the file.

#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/SecretStore.hpp"

namespace vorn {

class MigratingSecretStore final : public SecretStore {
 public:
  MigratingSecretStore(SecretStore& service, FileSecretStore& keyFile) : service_(service), keyFile_(keyFile) {}

  struct Moved {
    int moved = 0;       // now in the service and gone from the file
    int keptInFile = 0;  // still in the file
    // The file's status when it could not be read (damaged, unreadable): nothing moved.
    std::int32_t keyFileStatus = SecretStatus::success;
  };
  // Moves every key of the file into the service.
  Moved moveAll();

  std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t copy(std::string_view service, std::string_view account, std::string& data) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  std::int32_t removeAll(std::string_view service) override;

 private:
  // Puts the file's value into the service, then takes it from the file; success only
  // when both happened.
  std::int32_t move(std::string_view service, std::string_view account, std::string_view data);
  bool inKeyFile(std::string_view service, std::string_view account);

  SecretStore& service_;
  FileSecretStore& keyFile_;
};

}  // namespace vorn
