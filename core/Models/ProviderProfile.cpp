/*
 * Converts a provider profile to and from its JSON object; the key names must be spelled alike in
 * both directions.
 */
#include "Models/ProviderProfile.hpp"

namespace vorn {

void JsonCoding<ProviderProfile>::encode(JsonWriter& out, const ProviderProfile& profile) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", profile.id);
    o.field("name", profile.name);
    o.field("kind", profile.kind);
    o.field("baseURL", profile.baseURL);
    o.field("model", profile.model);
  });
}

ProviderProfile JsonCoding<ProviderProfile>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The struct's defaults are no fallback here: a missing "kind" fails instead of becoming
  // openAIChat.
  return ProviderProfile{
      .id = o.required<UUID>("id"),
      .name = o.required<std::string>("name"),
      .kind = o.required<ProviderProtocolKind>("kind"),
      .baseURL = o.required<std::string>("baseURL"),
      .model = o.required<std::string>("model"),
  };
}

}  // namespace vorn
