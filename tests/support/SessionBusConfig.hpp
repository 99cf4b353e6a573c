#pragma once

// The configuration of a private session bus on one socket, for tests that start their own
// dbus-daemon: every connection may own any name and reach any other, as the small fake
// services the tests register need. One socket path, so a bus started again is found at
// the same address.

#include <filesystem>
#include <string>

namespace vorn::testing {

inline std::string sessionBusConfig(const std::filesystem::path& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace vorn::testing
