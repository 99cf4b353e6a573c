#include <algorithm>
#include <charconv>
#include <filesystem>

#include "Platform/Linux/ClientIdentity.hpp"
#include "Platform/RunningApplications.hpp"

namespace vorn {

namespace {

// Every process of /proc is a running application; its identifier is resolved as audio
// streams' are, so a pid found here and a stream of that process agree.
class LinuxRunningApplications final : public RunningApplications {
 public:
  std::optional<std::string> bundleIdentifier(std::int32_t pid) const override {
    return ClientIdentity::resolveProcess(pid);
  }

  std::vector<std::int32_t> processIdentifiers(std::string_view bundleIdentifier) const override {
    std::vector<std::int32_t> pids;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().native();
      std::int32_t pid = 0;
      const auto [rest, status] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (status != std::errc() || rest != name.data() + name.size() || pid <= 0) continue;
      if (ClientIdentity::resolveProcess(pid) == bundleIdentifier) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  std::optional<std::string> bundleIdentifierForName(std::string_view applicationName) const override {
    return ClientIdentity::applicationIdentifier(applicationName);
  }
};

}  // namespace

const RunningApplications& RunningApplications::system() {
  static const LinuxRunningApplications instance;
  return instance;
}

}  // namespace vorn
