// vorn-probe: prints what meeting detection sees of this computer, one snapshot of the
// system per line as the snapshot's JSON form, the way the detection engine takes them
// (the audio processes with their resolved identifiers, assertions, windows, the screen
// and the screen-capture attributions when known). Lines can be saved and replayed.
//
//   vorn-probe [--interval SECONDS] [--count N]
//
// Runs until interrupted unless --count is given; exits quietly when its reader goes away.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Engines/Detection/ControlCenterAttributionMonitor.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Infra/Concurrency/Sleep.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: vorn-probe [--interval SECONDS] [--count N]\n"
    "Prints one snapshot of the audio processes, power assertions, windows and screen per line, as JSON.\n"
    "  --interval SECONDS  pause between snapshots (default 1)\n"
    "  --count N           stop after N snapshots (default: run until interrupted)\n";

struct Options {
  double interval = 1;
  std::optional<long long> count;
};

std::optional<double> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !(value >= 0) || value > 86400) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    auto value = [&]() -> std::optional<double> {
      if (i + 1 >= argc) return std::nullopt;
      return parseNumber(argv[++i]);
    };
    if (argument == "--interval") {
      const auto seconds = value();
      if (!seconds) return std::nullopt;
      options.interval = *seconds;
    } else if (argument == "--count") {
      const auto count = value();
      if (!count || *count < 1 || *count != static_cast<double>(static_cast<long long>(*count))) return std::nullopt;
      options.count = static_cast<long long>(*count);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // A reader that goes away (vorn-probe | head) makes writes fail instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

  vorn::ControlCenterAttributionMonitor monitor(3);
  for (long long taken = 0; !options->count || taken < *options->count; ++taken) {
    if (taken > 0) vorn::sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::duration<double>(options->interval)));
    const auto snapshot = vorn::MeetingProbe::capture(monitor.current(vorn::Date::now()));
    const std::string line = vorn::encodeJSON(snapshot) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) return 0;
  }
  return 0;
}
