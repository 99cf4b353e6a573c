// The data values of the user defaults; see UserDefaults::data.

#include "Infra/Base64.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn {

namespace {
// Marks a stored JSON object as bytes held in Base64; values saved under another key would no
// longer be read as data.
constexpr const char* kDataKey = "$data";
}  // namespace

std::optional<std::string> UserDefaults::data(std::string_view key) const {
  const auto value = object(key);
  // An object with further members does not count as data, even if it contains the marker.
  if (!value || !value->is_object() || value->size() != 1) return std::nullopt;
  const auto found = value->find(kDataKey);
  if (found == value->end() || !found->is_string()) return std::nullopt;
  return Base64::decode(found->get_ref<const std::string&>());
}

void UserDefaults::setData(std::string_view key, std::string_view bytes) {
  set(key, nlohmann::json{{kDataKey, Base64::encode(bytes)}});
}

}  // namespace vorn
