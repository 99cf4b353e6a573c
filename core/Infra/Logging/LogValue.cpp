#include "Infra/Logging/LogValue.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "Infra/Logging/LogText.hpp"
#include "Infra/ShortID.hpp"
#include "Platform/AppFolders.hpp"

namespace vorn {

namespace {

double roundTo(double value, double factor) { return std::round(value * factor) / factor; }

// The path without "." and ".." components and without a trailing separator, as text.
std::string standardized(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool isInside(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root.back() == '/' || path[root.size()] == '/');
}

// The last component as written, ignoring trailing separators ("a/b/" gives "b").
std::string lastComponent(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::size_t slash = text.rfind('/');
  return (slash == std::string::npos || text.size() == 1) ? text : text.substr(slash + 1);
}

// "vorn::ProviderError" gives "ProviderError": the part after the last "::" that is not
// inside template arguments.
std::string bareTypeName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<' || name[i] == '(') ++depth;
    if (name[i] == '>' || name[i] == ')') --depth;
    if (depth == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

// errno values (the generic and, on Linux, the system category) are the POSIX layer's
// errors and are written under that layer's domain name, so that a missing file reads
// "NSPOSIXErrorDomain#2" on every platform the log is read on.
std::string reducedErrorCode(const std::error_code& code) {
  const bool posix = code.category() == std::generic_category() || code.category() == std::system_category();
  return std::string(posix ? "NSPOSIXErrorDomain" : code.category().name()) + "#" + std::to_string(code.value());
}

std::string reducedError(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return reducedErrorCode(system->code());
  if (const auto* named = dynamic_cast<const LogNamedError*>(&error)) return std::string(named->logTypeName());
  return bareTypeName(typeid(error).name());
}

}  // namespace

LogValue LogValue::textValue(std::string_view text) { return LogValue(std::in_place, detail::sanitizeLogText(text)); }

LogValue LogValue::seconds(double seconds) { return LogValue(std::in_place, roundTo(seconds, 1000)); }

LogValue LogValue::duration(std::int64_t seconds, std::int64_t attoseconds) {
  double total = static_cast<double>(seconds) + static_cast<double>(attoseconds) / 1e18;
  return LogValue(std::in_place, roundTo(total, 1000));
}

LogValue LogValue::ratio(double value) { return LogValue(std::in_place, roundTo(value, 10000)); }

LogValue LogValue::id(const UUID& id) { return LogValue(std::in_place, ShortID::of(id)); }

LogValue LogValue::path(const std::filesystem::path& path) {
  const std::string standard = standardized(path);
  // The library and log folders, and where earlier builds kept them: compared by name
  // alone, so that a path value costs no look at the disk.
  const AppFolders::Place library = AppFolders::library();
  const AppFolders::Place logs = AppFolders::logs();
  if (isInside(standard, standardized(library.now)) || isInside(standard, standardized(library.earlier)) ||
      isInside(standard, standardized(logs.now)) || isInside(standard, standardized(logs.earlier))) {
    return textValue(lastComponent(path));
  }
  const std::string name = lastComponent(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return textValue("*");
  return textValue("*." + name.substr(dot + 1));
}

LogValue LogValue::error(const std::exception& error) { return textValue(reducedError(error)); }

LogValue LogValue::error(const std::error_code& code) { return textValue(reducedErrorCode(code)); }

LogValue LogValue::error(const std::exception_ptr& error) {
  if (!error) return textValue("unknown");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return textValue(reducedError(caught));
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return textValue(type ? bareTypeName(type->name()) : "unknown");
  }
}

}  // namespace vorn
