#pragma once
// One model endpoint the user has configured: a display name, the protocol, the base URL
// of the service and the model to ask. The user keeps a list of them, one the default;
// the summary work builds its model-service client from the default profile and the API
// key stored under the profile's id (its upper-case UUID text) in the key store.
//
// JSON: one object with the five keys below, the id as its UUID text; reading needs all
// five, ignores other keys and fails for a kind other than "openai-chat".

#include <string>
#include <string_view>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/Logging/ProviderError.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

struct ProviderProfile {
  UUID id{};
  std::string name{};
  ProviderProtocolKind kind = ProviderProtocolKind::openAIChat;
  // The client appends "/responses" and "/models" to it.
  std::string baseURL{};
  std::string model{};

  friend bool operator==(const ProviderProfile&, const ProviderProfile&) = default;
};

VORN_JSON_CODING(ProviderProfile);

// Where the profiles live in the user-defaults store: the JSON array of every profile in
// list order, stored as data (the JSON text's bytes), and the default profile's id as
// its upper-case UUID text (absent when there is no default).
namespace ProviderProfileKeys {
inline constexpr std::string_view profiles = "vorn.providerProfiles";
inline constexpr std::string_view defaultProviderID = "vorn.defaultProviderID";
}  // namespace ProviderProfileKeys

}  // namespace vorn
