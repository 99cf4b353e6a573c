// vorn-demo-app BUILD_DIR VORN_MCP
// The application's whole flow on real backends, one line per step: a detected meeting
// recorded, transcribed, corrected, summarised, mixed, served through VORN_MCP, exported
// with diagnostics and deleted (the deletion on a copy of the library, so the library
// keeps the meeting). The run's folder is BUILD_DIR/demo-app; BUILD_DIR/demo-app-library
// links to its library, for `vorn-mcp --library BUILD_DIR/demo-app-library`.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "AppFlow.hpp"
#include "Infra/ShortID.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::e2e::ToneLevels;

std::string fixed(double value, int digits = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string tones(const ToneLevels& levels) {
  std::string text;
  for (const auto& [frequency, level] : levels) {
    if (!text.empty()) text += ", ";
    text += fixed(frequency, 0) + " Hz " + fixed(level, 3);
  }
  return text.empty() ? "none" : text;
}

std::string track(const vorn::e2e::Track& t) {
  std::string formats;
  for (const auto& f : t.formats) formats += (formats.empty() ? "" : "+") + f;
  return std::to_string(t.segments.size()) + " segment(s) " + (formats.empty() ? "-" : formats) + ", " +
         fixed(t.seconds()) + " s at " + fixed(t.sampleRate, 0) + " Hz, tones " + tones(t.tones);
}

// Runs one step, printing its line with how long it took.
template <class Step, class Line>
auto step(int number, const char* name, Step&& run, Line&& line) {
  const auto start = std::chrono::steady_clock::now();
  auto result = run();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << number << ". " << name << " [" << ms << " ms]: " << line(result) << std::endl;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorn-demo-app BUILD_DIR VORN_MCP\n";
    return 2;
  }
  const fs::path build = fs::absolute(argv[1]);
  const fs::path home = build / "demo-app";
  const fs::path link = build / "demo-app-library";
  fs::remove_all(home);
  fs::remove(link);
  fs::create_directories(home);
  const auto started = std::chrono::steady_clock::now();
  try {
    vorn::e2e::AppFlow flow({.home = home, .mcpExecutable = fs::absolute(argv[2])});
    fs::create_directory_symlink(flow.library(), link);

    const auto audio = step(
        1, "sound server", [&] { return flow.startAudio(); },
        [](const auto& r) {
          return r.realAudio ? "private daemon " + r.server + ", sine source 440 Hz as microphone, client pid " +
                                   std::to_string(r.clientPid) + " playing 1 kHz as " + vorn::e2e::kClientStreamID
                             : "no sound server (" + r.reason + "): simulated capture engine";
        });
    const auto detected = step(
        2, "detect and start", [&] { return flow.detectAndStart(); },
        [](const auto& r) {
          std::string events;
          for (const auto& e : r.events) events += (events.empty() ? "" : " ") + e;
          return "events [" + (events.empty() ? std::string("none") : events) + "], recording " +
                 vorn::ShortID::of(r.meetingID) + " from " + r.captureSource +
                 (r.systemTrackActive ? ", app track armed" : "");
        });
    const auto recorded = step(
        3, "record and stop", [&] { return flow.record(); },
        [](const auto& r) {
          return r.audioFolder.string() + "; mic " + track(r.mic) + "; sys " + track(r.sys) + "; state " +
                 r.stateAfterStop;
        });
    (void)recorded;
    step(
        4, "transcribe and correct", [&] { return flow.transcribe(); },
        [](const auto& r) {
          return std::to_string(r.utterances) + " lines, generation " + r.activeGeneration.value_or("none") +
                 "; learned " + r.learnedPair + ", replaced in " + std::to_string(r.replacedLines) +
                 " other line(s); state " + r.state;
        });
    step(
        5, "summarise", [&] { return flow.summarise(); },
        [](const auto& r) {
          return "\"" + r.headline + "\", " + std::to_string(r.takeaways) + " takeaway(s), " +
                 std::to_string(r.actionItems) + " action item(s), board of " + std::to_string(r.boardBlocks) +
                 " block(s); " + std::to_string(r.requests) + " requests; round trip " +
                 (r.documentRoundTrips && r.boardRoundTrips ? "equal" : "DIFFERS") +
                 (r.grounding ? "; grounding " + *r.grounding : std::string()) + "; state " + r.state;
        });
    step(
        6, "listening file and export", [&] { return flow.playback(); },
        [](const auto& r) {
          std::string text = r.listeningFile.empty() ? std::string("no listening file")
                                                     : r.listeningFile.string() + " " + fixed(r.seconds) + " s, " +
                                                           std::to_string(r.channels) + " ch, tones " + tones(r.tones);
          if (!r.listeningFile.empty())
            text += r.playerHasAudio ? "; player on the sound server" : "; player without audio";
          if (r.waveform) text += "; waveform " + r.waveform->string() + " (" + std::to_string(r.peaks) + " peaks)";
          if (r.exported) {
            text += "; exported " + r.exported->string() + " (" + std::to_string(r.exportedBytes) + " bytes, " +
                    fixed(r.exportedSeconds) + " s)";
          }
          for (const auto& note : r.notes) text += "; " + note;
          return text;
        });
    const std::string shortID = vorn::ShortID::of(detected.meetingID);
    step(
        7, "serve through vorn-mcp", [&] { return flow.serve(); },
        [&](const auto& r) {
          std::string text = "server \"" + r.serverName + "\" exit " + std::to_string(r.exitStatus) + ";";
          for (const auto& [tool, answer] : r.answers) {
            // The line that names the meeting.
            std::istringstream lines(answer);
            std::string shown = "(meeting not named)";
            for (std::string line; std::getline(lines, line);) {
              if (line.find(shortID) != std::string::npos) {
                shown = line.substr(line.find_first_not_of(" -#"));
                break;
              }
            }
            text += " " + tool + " (" + std::to_string(answer.size()) + " chars): " + shown + ";";
          }
          return text;
        });
    step(
        8, "diagnostics", [&] { return flow.exportDiagnostics(); },
        [](const auto& r) {
          return r.archive.string() + " " + std::to_string(r.bytes) + " bytes, " + std::to_string(r.entries.size()) +
                 " entries, unzip -t " + (r.unzipAccepts ? "ok" : "FAILED");
        });
    step(
        9, "delete and relaunch", [&] { return flow.deleteMeeting(true); },
        [](const auto& r) {
          return "on a copy (" + r.library.string() + "): " + std::to_string(r.meetingsLeft) +
                 " meetings left, folder " +
                 (r.sessionFolderOutside ? "outside the library, left alone"
                  : r.sessionFolderGone  ? "gone"
                                         : "STILL THERE") +
                 ", " + std::to_string(r.searchHits) + " search hits, launch repair recovered " +
                 std::to_string(r.recovered) + ", integrity " + r.integrity;
        });
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "done in " << ms << " ms. Library: " << link.string() << " (try: " << argv[2] << " --library "
              << link.string() << ")" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << "demo-app failed: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
