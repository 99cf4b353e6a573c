#pragma once
// The secret store of a Linux desktop: the freedesktop Secret Service (GNOME Keyring,
// KWallet, KeePassXC) on the session bus, through libsecret. Each item is one secret of
// the schema "app.vorn.Vorn.Key", so the user's keyring manager shows and manages it:
//
//   attribute "service"  the service name            (text)
//   attribute "account"  the account                 (text)
//   label                "Vorn API key (<service>, <account>)"
//   collection           the user's default one, where new items are created
//   secret               the value's bytes, "text/plain" when they are UTF-8 text
//
// Statuses: no matching item answers itemNotFound (and add() finding one duplicateItem);
// a service or account name that is no UTF-8 text, or holds a NUL, answers decode; a
// locked item or collection that stays locked after the service asked the person to
// unlock it (prompt dismissed, or none could be shown) answers userCanceled, never an
// empty value; a service that is gone or does not reply answers notAvailable; every other
// failure (refused access, a protocol or storage failure of the service) answers ioError.
//
// The store holds a bus connection of its own, never the process's shared one, which
// would end the process when the bus goes away. A service that restarts leaves the store
// holding a stale session: the call that finds out opens a new one and runs once more
// when the failed attempt did nothing; a bus that went away is connected to again on the
// next call, within the same limit as the first connection.
//
// Calls are serialised by one lock per store and block the caller until the service
// answers, which includes the time a person takes to answer an unlock prompt (D-Bus's
// own 25 s limit applies to every other call). Safe to call from any thread. Nothing
// here logs, and no value or service message reaches a status.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Platform/SecretStore.hpp"

namespace vorn {

class ProcessInfo;

class SecretServiceStore final : public SecretStore {
 public:
  // The schema's name, recorded with every item as its "xdg:schema" attribute.
  static constexpr std::string_view schemaName = "app.vorn.Vorn.Key";

  struct Opening {
    // The store; null when no secret service answered.
    std::unique_ptr<SecretServiceStore> store;
    // Why there is no store (serviceAnswered when there is one).
    SecretStoreChoice::Reason reason = SecretStoreChoice::Reason::serviceAnswered;
  };

  // Connects to the bus at `busAddress` (a D-Bus address) and asks the secret service
  // there for its collections, all within `limit`: a bus or a service that does not
  // answer in that time counts as none.
  static Opening open(const std::string& busAddress, std::chrono::milliseconds limit);

  // The session bus of the process environment: $DBUS_SESSION_BUS_ADDRESS, else the
  // socket $XDG_RUNTIME_DIR/bus when there is one; none when there is no session bus.
  // Never starts a bus.
  static std::optional<std::string> sessionBusAddress(const ProcessInfo& process);

  // What a person sees for the item in their keyring manager.
  static std::string label(std::string_view service, std::string_view account);

  ~SecretServiceStore() override;
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override;
  std::int32_t copy(std::string_view service, std::string_view account, std::string& data) override;
  std::int32_t remove(std::string_view service, std::string_view account) override;
  std::int32_t removeAll(std::string_view service) override;

  struct Connection;

 private:
  explicit SecretServiceStore(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

}  // namespace vorn
