#pragma once
// The user's secret store on Linux, chosen once when it is made: the desktop's secret
// service (SecretServiceStore) when one answers on the session bus within the limit,
// with the keys of the old key file moved into it (MigratingSecretStore); else the key
// file (FileSecretStore), as on a machine without a desktop session. The choice holds
// for the life of the store: a key saved while the chosen service is locked, refusing or
// gone waits in the key file (MigratingSecretStore), and the observer is told.
//
// Making it blocks for at most the limit (and, when a service answers, for moving the
// file's keys). Its operations are those of the chosen store; safe from any thread.

#include <chrono>
#include <memory>

#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/MigratingSecretStore.hpp"
#include "Platform/Linux/SecretServiceStore.hpp"
#include "Platform/SecretStore.hpp"

namespace vorn {

class ProcessInfo;

class UserSecretStore final : public SecretStore {
 public:
  // How long the session bus and its secret service have to answer.
  static constexpr std::chrono::milliseconds defaultLimit{500};

  // The key file and the session bus of `process`'s environment.
  explicit UserSecretStore(const ProcessInfo& process, std::chrono::milliseconds limit = defaultLimit);

  const SecretStoreChoice& choice() const { return choice_; }
  const FileSecretStore& keyFile() const { return keyFile_; }

  std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t copy(std::string_view service, std::string_view account, std::string& data) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  std::int32_t removeAll(std::string_view service) override;

 private:
  SecretStore& chosen() { return migrating_ ? static_cast<SecretStore&>(*migrating_) : keyFile_; }

  FileSecretStore keyFile_;
  std::unique_ptr<SecretServiceStore> service_;
  std::unique_ptr<MigratingSecretStore> migrating_;
  SecretStoreChoice choice_;
};

}  // namespace vorn
