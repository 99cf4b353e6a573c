#pragma once
// A test on each private sound server in turn, its parameter the server's name
// ("PulseAudio" or "PipeWire"), with a tone for pacat to play: `temp_ / "a.raw"`, 30 s of
// 1 kHz at a quarter of full scale. Skips where pacat or the server is missing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/SoundServer.hpp"
#include "support/TempFolder.hpp"
#include "support/Tones.hpp"

namespace vorn::testing {

class ToneServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    server_.emplace(GetParam(), std::vector<std::string>{});
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    writeTone(temp_ / "a.raw", 1000, 0.25, 30);
  }

  TempFolder temp_;
  std::optional<SoundServer> server_;
};

}  // namespace vorn::testing
