/*
 * Turns an English key into text for the current locale by asking the core bundle for a
 * translation, falling back to the key, and filling in values if there are any.
 */
#include "Infra/L10n/VornCoreL10n.hpp"

#include <optional>
#include <span>

#include "Infra/L10n/LocalizedFormat.hpp"
#include "Infra/L10n/ModuleResources.hpp"
#include "Platform/Locale.hpp"

namespace vorn::VornCoreL10n {

namespace {

std::string lookup(std::string_view key, std::span<const L10nArg> values) {
  std::optional<std::string> translated;
  if (std::shared_ptr<const ResourceBundle> bundle = moduleResources()) {
    translated = bundle->localizedString(key, Locale::current().identifier());
  }
  // A view into either `translated` or the caller's key, so `translated` is declared outside the
  // block above to outlive it.
  std::string_view format = translated ? std::string_view(*translated) : key;
  // A key with no values is shown as it stands: its "%" signs are not placeholders.
  if (values.size() == 0) return std::string(format);
  return formatLocalized(format, values);
}

}  // namespace

std::string string(std::string_view key) { return lookup(key, {}); }

std::string string(std::string_view key, std::initializer_list<L10nArg> values) {
  return lookup(key, std::span<const L10nArg>(values.begin(), values.size()));
}

}  // namespace vorn::VornCoreL10n
