// vorn-probe: shows what meeting detection sees of this computer, one snapshot per
// interval, the way the detection engine takes them: each audio stream with the client it
// resolves to and the rule that named it, each power assertion (on Linux, the desktop's
// idle and sleep inhibitors) with the source it came from and, with --verdicts, what each
// known client's profile makes of it all. --json prints the snapshots themselves, one
// JSON object per line, to be saved and replayed.
//
// Runs until interrupted unless --count is given; exits quietly when its reader goes away,
// and with status 1 and the reason on standard error when no sound server can be reached.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Engines/Detection/ControlCenterAttributionMonitor.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Platform/AudioProcessList.hpp"
#include "Platform/MainBundle.hpp"
#include "ProbeReport.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: vorn-probe [--verdicts | --json] [--interval SECONDS] [--count N]\n"
    "       vorn-probe --version\n"
    "Shows what meeting detection sees, once per interval: each audio stream with the client\n"
    "it resolves to and the rule that named it, and each power assertion (idle or sleep\n"
    "inhibitor) with the source it came from.\n"
    "  --verdicts          also each known client's verdict (absent, present, in a meeting) and why\n"
    "  --json              instead one snapshot per line as JSON, to save and replay\n"
    "  --interval SECONDS  pause between snapshots (default 1)\n"
    "  --count N           stop after N snapshots (default: run until interrupted)\n"
    "  --version           print the version and exit\n";

enum class View { report, verdicts, json };

struct Options {
  View view = View::report;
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
  bool viewChosen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    auto value = [&]() -> std::optional<double> {
      if (i + 1 >= argc) return std::nullopt;
      return parseNumber(argv[++i]);
    };
    if (argument == "--verdicts" || argument == "--json") {
      if (viewChosen) return std::nullopt;
      viewChosen = true;
      options.view = argument == "--json" ? View::json : View::verdicts;
    } else if (argument == "--interval") {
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

std::string version() {
  const auto info = vorn::MainBundle::current().infoDictionary();
  if (info && info->contains("CFBundleShortVersionString") && (*info)["CFBundleShortVersionString"].is_string()) {
    return (*info)["CFBundleShortVersionString"].get<std::string>();
  }
  return "unknown";
}

std::string clockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[16] = "";
  if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// False when the reader has gone away.
bool emit(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "vorn-probe " << version() << "\n";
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
    const vorn::AudioStreamSurvey survey = vorn::AudioProcessList::current().streams();
    if (survey.unreachable) {
      std::cerr << "vorn-probe: no sound server can be reached (" << *survey.unreachable
                << "). Start PulseAudio or PipeWire's PulseAudio service, or set PULSE_SERVER to a running server.\n";
      return 1;
    }
    std::vector<std::string> sources;
    const auto snapshot = vorn::MeetingProbe::capture(monitor.current(vorn::Date::now()), &sources);
    std::string text;
    if (options->view == View::json) {
      text = vorn::encodeJSON(snapshot) + "\n";
    } else {
      text = "snapshot " + std::to_string(taken + 1) + " at " + clockTime() + "\n" +
             vorn::probe::describeStreams(survey.streams, vorn::MeetingClientCatalog::all()) +
             vorn::probe::describeAssertions(snapshot.powerAssertions, sources);
      if (options->view == View::verdicts) text += vorn::probe::describeVerdicts(vorn::MeetingClientCatalog::all(), snapshot);
      text += "\n";
    }
    if (!emit(text)) return 0;
  }
  return 0;
}
