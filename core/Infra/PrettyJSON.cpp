#include "Infra/PrettyJSON.hpp"

#include <nlohmann/json.hpp>

namespace vorn {

namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void write(std::string& out, const nlohmann::json& value, int depth) {
  if (value.is_object() && !value.empty()) {
    // nlohmann::json keeps object members in a std::map<std::string>, whose order is
    // already the byte order of the keys.
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      out += " : ";
      write(out, member, depth + 1);
    }
    newline(out, depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      write(out, element, depth + 1);
    }
    newline(out, depth);
    out += ']';
  } else {
    // Scalars and empty containers: the library's compact form already escapes only what
    // JSON requires (quote, backslash, control characters), leaving "/" and UTF-8 alone,
    // and writes numbers so they read back as the same value.
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
}

}  // namespace

std::string prettyJSON(const nlohmann::json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace vorn
