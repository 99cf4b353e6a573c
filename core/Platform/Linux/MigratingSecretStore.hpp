#pragma once
// The secret service in front of the key file it replaces: every key of the file moves
// into the service, and leaves the file only once the service has confirmed that it
// holds it, so a key is never in neither place. A key the service does not take (a
// locked keyring the person declined to unlock, a service that refuses or is gone) stays
// in the file, is still read from there, and moves on a later use.
//
// The file never holds an older value than the service for the same account, and that
// is what makes it safe for the file's value to win. It holds a key only while no
// service took it, or while it moves: a write of a key waiting in the file rewrites the
// file first and only then the service (an entry left behind after that holds the
// service's own value), and a removal takes the file's entry before the service's item.
// A change whose key-file step fails (a full disk) fails whole and changes neither
// store. A write the service refuses (locked, refusing, gone) is kept in the file
// instead, and told to the KeptInKeyFileObserver. Reads take the file's value when it
// has one (moving it in on the way), else ask the service.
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
  // An update, else an add, else (added meanwhile) an update: the service's status.
  std::int32_t storeInService(std::string_view service, std::string_view account, std::string_view data);
  // Puts the file's value into the service, then takes it from the file; success only
  // when both happened.
  std::int32_t move(std::string_view service, std::string_view account, std::string_view data);
  // A write of a key the file holds: the file first, then the service.
  std::int32_t writeThroughKeyFile(std::string_view service, std::string_view account, std::string_view data);
  // A write the service refused with `serviceStatus`, kept in the file; that status when
  // the file cannot take it either.
  std::int32_t keepInKeyFile(std::string_view service, std::string_view account, std::string_view data,
                             std::int32_t serviceStatus);
  bool inKeyFile(std::string_view service, std::string_view account);

  SecretStore& service_;
  FileSecretStore& keyFile_;
};

}  // namespace vorn
