#pragma once
// User-facing texts of the core. Every such text is written in the code as an English
// text that doubles as its localization key; VornCoreL10n::string turns the key into the
// text for the user's current locale, using the string tables of the core resource
// bundle "Vorn_VornCore.bundle" (see ResourceBundle and moduleResources()).
//
// A key without a translation shows itself, with any inserted values filled in, so an
// English key always yields readable English. A missing bundle is not fatal: it is
// reported once in the log and every key then shows itself.
//
// Keys may carry printf-style placeholders, filled by our own substitution (never by
// printf with a translated format): "%@" takes a text, "%d", "%i", "%ld", "%lld" (and
// their unsigned forms) an integer, "%f" and "%.Nf" a number; "%1$@" addresses a value by
// position; "%%" is a percent sign. A placeholder that has no value, or one we do not
// know, is left as written.
//
// Safe to call from any thread.

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vorn {

// One value inserted into a localized text: a text, an integer or a number.
struct L10nArg {
  std::variant<std::string, long long, double> value;

  L10nArg(std::string text) : value(std::move(text)) {}
  L10nArg(std::string_view text) : value(std::string(text)) {}
  L10nArg(const char* text) : value(std::string(text ? text : "")) {}
  template <std::integral Int>
    requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
  L10nArg(Int integer) : value(static_cast<long long>(integer)) {}
  L10nArg(double number) : value(number) {}
  L10nArg(float number) : value(static_cast<double>(number)) {}

  friend bool operator==(const L10nArg&, const L10nArg&) = default;
};

namespace VornCoreL10n {

// The localized text of `key` for the current locale; the key itself when the bundle
// holds no translation for it.
std::string string(std::string_view key);

// The same, with `values` put into the translated text's placeholders in order.
std::string string(std::string_view key, std::initializer_list<L10nArg> values);

}  // namespace VornCoreL10n

}  // namespace vorn
