// vorn-demo-app [--verbose] BUILD_DIR VORN_MCP
// The application's whole flow on real backends, one short line per step: a detected
// meeting recorded, transcribed, corrected, summarised, mixed, served through VORN_MCP,
// exported with diagnostics and deleted (the deletion on a copy of the library, so the
// library keeps the meeting). Each track is drawn as a line of its levels over time, and
// the two tones as level bars. --verbose prints every detail each step produced instead.
// The run's folder is BUILD_DIR/demo-app; BUILD_DIR/demo-app-library links to its
// library, for `vorn-mcp --library BUILD_DIR/demo-app-library`.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "AppFlow.hpp"
#include "Audio/Waveform.hpp"
#include "Infra/ShortID.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::e2e::ToneLevels;

// Formats with a fixed number of decimals, rounded by printf: fixed(12.345, 1) gives "12.3".
// snprintf cuts a longer result at the buffer's 63 characters instead of overrunning it.
std::string fixed(double value, int digits = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Uses the singular for exactly 1, so 0 takes the plural: "1 line", "0 lines", "2 lines".
std::string count(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A path as the reader typed the project's: relative to the folder the demo was started
// in when it lies inside it.
std::string shown(const fs::path& path) {
  // The overloads taking an error_code don't throw. On failure they return an empty path, the
  // relative path comes out empty too, and the caller gets the path as it was passed in.
  std::error_code error;
  const fs::path relative = fs::absolute(path, error).lexically_relative(fs::current_path(error));
  // Started in /w, "/w/build/x" is shown as "build/x", while "/tmp/x" would need a leading ".."
  // and so stays whole. The whole first component is compared, so a folder named "..x" does not
  // count as outside.
  return relative.empty() || *relative.begin() == ".." ? path.string() : relative.string();
}

// Levels in [0, 1] as one line of block characters, at most `width` wide (the loudest
// level of each stretch).
std::string sparkline(const std::vector<float>& levels, std::size_t width = 48) {
  // Eight blocks from lowest to full height, so a level is scaled by 7 to give an index from 0 to
  // 7.
  static const char* const kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
  if (levels.empty()) return "(silence)";
  const std::size_t cells = std::min(width, levels.size());
  std::string line;
  for (std::size_t c = 0; c < cells; ++c) {
    // Integer bounds make the stretches join without gaps or overlaps. With 100 levels in 48
    // cells, cell 0 covers levels 0 and 1, cell 1 covers 2 and 3, and cell 47 covers 97 to 99.
    // max_element is dereferenced, so a stretch must hold at least one level; there are never more
    // cells than levels.
    const std::size_t first = c * levels.size() / cells;
    const std::size_t last = std::max(first + 1, (c + 1) * levels.size() / cells);
    const float level = *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(first),
                                          levels.begin() + static_cast<std::ptrdiff_t>(last));
    // A level of 0.5 becomes 3.5, which lround takes away from zero to 4, the fifth block. The
    // clamp keeps a level above 1 inside the array.
    line += kBlocks[std::clamp(static_cast<int>(std::lround(level * 7)), 0, 7)];
  }
  return line;
}

// An amplitude (full scale 1) as a bar over the 60 dB below full scale, and its level.
std::string levelBar(double amplitude) {
  constexpr int kCells = 10;
  // The logarithm of 0 is minus infinity, so silence gets a finite value that lies well below the
  // bar's lower end of -60 dB.
  const double db = amplitude > 0 ? 20 * std::log10(amplitude) : -120;
  // An amplitude of 0.1 is -20 dB, 40 of the 60 dB above the lower end, which is 6.67 cells and
  // rounds to 7. Anything under -60 dB draws an empty bar, anything over full scale a full one.
  const int filled = std::clamp(static_cast<int>(std::lround((db + 60) / 60 * kCells)), 0, kCells);
  std::string bar;
  for (int i = 0; i < kCells; ++i) bar += i < filled ? "\u2588" : "\u00b7";
  char level[16];
  // The floor of -99 keeps the number within four characters, so bars printed side by side stay
  // aligned; silence reads " -99 dB".
  std::snprintf(level, sizeof level, "%4.0f dB", std::max(db, -99.0));
  return bar + " " + level;
}

// Joins one labelled bar per tone in the container's order. Frequencies from 1000 up are given in
// whole kilohertz, so 1000 reads "1 kHz" and 440 reads "440 Hz". Without tones the result is
// empty.
std::string toneBars(const ToneLevels& levels) {
  std::string text;
  for (const auto& [frequency, level] : levels) {
    if (!text.empty()) text += "   ";
    text += (frequency >= 1000 ? fixed(frequency / 1000, 0) + " kHz " : fixed(frequency, 0) + " Hz ") + levelBar(level);
  }
  return text;
}

// The levels of a track over time, from the same peaks the player's waveform is made of.
std::vector<float> trackLevels(const vorn::e2e::Track& track) {
  std::vector<float> levels;
  for (const auto& segment : track.segments) {
    // Peaks are computed for one segment at a time and appended in the order of track.segments, so
    // that order must be the order in time for the line to read from left to right.
    const auto peaks = vorn::Waveform::computePeaks(segment);
    levels.insert(levels.end(), peaks.begin(), peaks.end());
  }
  return levels;
}

std::string formats(const vorn::e2e::Track& track) {
  std::string text;
  for (const auto& f : track.formats) {
    const std::string name = f == "flac" ? "FLAC" : f == "lpcm" ? "PCM" : f;
    // A name already in the text is skipped, so segments in flac, lpcm and flac again give
    // "FLAC+PCM". Formats other than these two keep their own name.
    if (text.find(name) == std::string::npos) text += (text.empty() ? "" : "+") + name;
  }
  return text.empty() ? "-" : text;
}

// The details of one step, as --verbose prints them.
namespace detail {

// Levels are printed as plain amplitudes with three decimals, not in dB as toneBars shows them,
// which lets small differences between runs be seen.
std::string tones(const ToneLevels& levels) {
  std::string text;
  for (const auto& [frequency, level] : levels) {
    if (!text.empty()) text += ", ";
    text += fixed(frequency, 0) + " Hz " + fixed(level, 3);
  }
  return text.empty() ? "none" : text;
}

// Unlike formats(), this lists the format names as stored in the track, without renaming or
// dropping repeats.
std::string track(const vorn::e2e::Track& t) {
  std::string list;
  for (const auto& f : t.formats) list += (list.empty() ? "" : "+") + f;
  return std::to_string(t.segments.size()) + " segment(s) " + (list.empty() ? "-" : list) + ", " +
         fixed(t.seconds()) + " s at " + fixed(t.sampleRate, 0) + " Hz, tones " + tones(t.tones);
}

}  // namespace detail

// Numbers the steps and picks between the two styles of output. One object must serve the whole
// run, since the count lives in it.
class Printer {
 public:
  explicit Printer(bool verbose) : verbose_(verbose) {}

  // Runs one step and prints its line: the short one, or with --verbose the detailed
  // one with how long the step took.
  template <class Step, class Short, class Long>
  auto step(const char* title, Step&& run, Short&& brief, Long&& detailed) {
    const auto start = std::chrono::steady_clock::now();
    // The step runs before anything is printed or counted. If it throws, its line never appears
    // and the exception goes on to the handler in main.
    auto result = run();
    // Taken before the formatters are called, so the time covers the step alone.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ++number_;
    // Only the formatter that is needed gets called; work placed in the other one is not done.
    if (verbose_) {
      std::cout << number_ << ". " << title << " [" << ms << " ms]: " << detailed(result) << std::endl;
    } else {
      char head[48];
      // Titles are padded to 17 characters so that the results start in one column; a longer title
      // pushes its result to the right.
      std::snprintf(head, sizeof head, "%d. %-17s", number_, title);
      std::cout << head << brief(result) << std::endl;
    }
    // The result is handed back because later steps and pictures use it, such as the meeting's ID
    // from the detection.
    return result;
  }

  // A picture under the current step's line (not in --verbose).
  void picture(std::string_view label, const std::string& line) const {
    if (verbose_) return;
    char head[48];
    // The three leading spaces take the place of "1. ", which lines a picture up with the results
    // while step numbers have one digit. The label is copied into a string because a string_view
    // need not end in the null character that %s relies on.
    std::snprintf(head, sizeof head, "   %-17s", std::string(label).c_str());
    std::cout << head << line << std::endl;
  }

 private:
  bool verbose_;
  int number_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The option counts only as the first argument. Anywhere else it is taken as one of the two
  // paths, or makes the count wrong and brings up the usage line.
  const bool verbose = !args.empty() && args.front() == "--verbose";
  if (verbose) args.erase(args.begin());
  if (args.size() != 2) {
    std::cerr << "usage: vorn-demo-app [--verbose] BUILD_DIR VORN_MCP\n";
    return 2;
  }
  // Made absolute at once, so the folders below and the link's place don't depend on the working
  // directory later.
  const fs::path build = fs::absolute(args[0]);
  const fs::path home = build / "demo-app";
  const fs::path link = build / "demo-app-library";
  const std::string client = vorn::displayName(vorn::e2e::kClientSource);
  // Each run starts from an empty folder, so whatever an earlier run left in it is lost, its
  // library included. A folder that does not exist is no error.
  fs::remove_all(home);
  // Removes the link itself, not what it points to, and works on a link left dangling by the line
  // above. Without this, creating the link below would fail on a second run.
  fs::remove(link);
  fs::create_directories(home);
  const auto started = std::chrono::steady_clock::now();
  Printer out(verbose);
  try {
    // Every step works on this one object, and the steps run in the order of the flow: what one
    // leaves behind, such as the meeting, is what the next ones read. Its lifetime ends with the
    // try block.
    vorn::e2e::AppFlow flow({.home = home, .mcpExecutable = fs::absolute(args[1])});
    fs::create_directory_symlink(flow.library(), link);

    const auto audio = out.step(
        "Sound server", [&] { return flow.startAudio(); },
        [&](const auto& r) {
          return r.realAudio ? "a private PulseAudio server: the microphone hears a 440 Hz tone, " + client +
                                   " plays 1 kHz"
                             : "none (" + r.reason + "), so the capture is simulated";
        },
        [](const auto& r) {
          return r.realAudio ? "private daemon " + r.server + ", sine source 440 Hz as microphone, client pid " +
                                   std::to_string(r.clientPid) + " playing 1 kHz as " + vorn::e2e::kClientStreamID
                             : "no sound server (" + r.reason + "): simulated capture engine";
        });
    // Kept beyond its own line because the meeting's ID is later searched for in the server's
    // answers.
    const auto detected = out.step(
        "Detection", [&] { return flow.detectAndStart(); },
        [&](const auto& r) {
          return client + " is in a call: recording meeting " + vorn::ShortID::of(r.meetingID) +
                 (r.systemTrackActive ? " from the microphone and " + client : " from the microphone");
        },
        [](const auto& r) {
          std::string events;
          for (const auto& e : r.events) events += (events.empty() ? "" : " ") + e;
          return "events [" + (events.empty() ? std::string("none") : events) + "], recording " +
                 vorn::ShortID::of(r.meetingID) + " from " + r.captureSource +
                 (r.systemTrackActive ? ", app track armed" : "");
        });
    const auto recorded = out.step(
        "Recording", [&] { return flow.record(); },
        [](const auto& r) {
          // The two tracks may differ slightly in length, so the longer one gives the duration:
          // 61.2 s and 60.9 s print as 61.2 s.
          return "stopped after " + fixed(std::max(r.mic.seconds(), r.sys.seconds()), 1) + " s; each track kept as " +
                 formats(r.mic) + " in 30-second segments";
        },
        [](const auto& r) {
          return r.audioFolder.string() + "; mic " + detail::track(r.mic) + "; sys " + detail::track(r.sys) +
                 "; state " + r.stateAfterStop;
        });
    out.picture("  microphone", sparkline(trackLevels(recorded.mic)) + "  " + toneBars(recorded.mic.tones));
    out.picture("  " + client, sparkline(trackLevels(recorded.sys)) + "  " + toneBars(recorded.sys.tones));
    out.step(
        "Transcript", [&] { return flow.transcribe(); },
        [](const auto& r) {
          return count(r.utterances, "line", "lines") + " from the simulated engine; one corrected by hand taught the " +
                 "lexicon \"" + r.learnedPair + "\", which fixed " + count(r.replacedLines, "more line", "more lines");
        },
        [](const auto& r) {
          return std::to_string(r.utterances) + " lines, generation " + r.activeGeneration.value_or("none") +
                 "; learned " + r.learnedPair + ", replaced in " + std::to_string(r.replacedLines) +
                 " other line(s); state " + r.state;
        });
    out.step(
        "Summary", [&] { return flow.summarise(); },
        [](const auto& r) {
          std::string text = "\"" + r.headline + "\": " + count(r.actionItems, "action item", "action items") +
                             ", a board of " + count(r.boardBlocks, "block", "blocks");
          // The count of facts is shown only when there is a grounding result.
          if (r.grounding) {
            // The number of misses is cast to a signed type so that the subtraction is not drawn
            // into unsigned arithmetic. With 5 facts and 1 miss the line reads "4 of 5 facts".
            text += "; " + std::to_string(r.facts - static_cast<std::int64_t>(r.groundingMisses.size())) + " of " +
                    std::to_string(r.facts) + " facts found in the transcript";
            // The first miss opens the bracket and the last one closes it, so two misses a and b
            // give (not "a", "b"), and none adds nothing.
            for (std::size_t i = 0; i < r.groundingMisses.size(); ++i)
              text += (i == 0 ? " (not " : ", ") + ("\"" + r.groundingMisses[i] + "\"") +
                      (i + 1 == r.groundingMisses.size() ? ")" : "");
          }
          return text;
        },
        [](const auto& r) {
          // The round trip reads "equal" only if both the document and the board came back the
          // same; one difference is enough for "DIFFERS".
          return "\"" + r.headline + "\", " + std::to_string(r.takeaways) + " takeaway(s), " +
                 std::to_string(r.actionItems) + " action item(s), board of " + std::to_string(r.boardBlocks) +
                 " block(s); " + std::to_string(r.requests) + " requests; round trip " +
                 (r.documentRoundTrips && r.boardRoundTrips ? "equal" : "DIFFERS") +
                 (r.grounding ? "; grounding " + *r.grounding : std::string()) + "; state " + r.state;
        });
    const auto played = out.step(
        "Listening file", [&] { return flow.playback(); },
        [](const auto& r) {
          // An empty path means that no mix was made. The first note is then shown in its place;
          // the detailed line below prints all the notes.
          if (r.listeningFile.empty()) return r.notes.empty() ? std::string("none") : r.notes.front();
          std::string text = "both tracks mixed into " + fixed(r.seconds, 1) + " s of " +
                             (r.channels == 2 ? std::string("stereo") : count(r.channels, "channel", "channels")) +
                             (r.playerHasAudio ? ", played on the sound server" : "");
          if (r.exported) text += "; exported to " + shown(*r.exported);
          return text;
        },
        [](const auto& r) {
          std::string text = r.listeningFile.empty() ? std::string("no listening file")
                                                     : r.listeningFile.string() + " " + fixed(r.seconds) + " s, " +
                                                           std::to_string(r.channels) + " ch, tones " +
                                                           detail::tones(r.tones);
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
    if (!played.listeningFile.empty()) {
      // These are the stored peaks, not ones computed afresh as for the two tracks. If none can be
      // read, an empty list is drawn as "(silence)".
      const auto peaks = vorn::WaveformSidecar::read(played.listeningFile);
      out.picture("  waveform", sparkline(peaks ? *peaks : std::vector<float>{}) + "  " + toneBars(played.tones));
    }
    const std::string shortID = vorn::ShortID::of(detected.meetingID);
    out.step(
        "Server", [&] { return flow.serve(); },
        [&](const auto& r) {
          std::vector<std::string> naming;
          // A tool counts as naming the meeting when its answer holds the short ID and does not
          // begin with "error". Giving rfind position 0 makes it a test of the beginning alone, so
          // the word may appear further on.
          for (const auto& [tool, answer] : r.answers)
            if (answer.find(shortID) != std::string::npos && answer.rfind("error", 0) != 0) naming.push_back(tool);
          std::string tools;
          // Builds an English list: one name alone, two as "a and b", three as "a, b and c".
          for (std::size_t i = 0; i < naming.size(); ++i)
            tools += (i == 0 ? "" : i + 1 == naming.size() ? " and " : ", ") + naming[i];
          return "vorn-mcp answered " + count(static_cast<std::int64_t>(r.answers.size()), "tool", "tools") +
                 (naming.empty() ? std::string(", none naming the meeting")
                                 : "; " + tools + " name meeting " + shortID) +
                 (r.exitStatus == 0 ? "" : "; exit status " + std::to_string(r.exitStatus));
        },
        [&](const auto& r) {
          std::string text = "server \"" + r.serverName + "\" exit " + std::to_string(r.exitStatus) + ";";
          for (const auto& [tool, answer] : r.answers) {
            // The line that names the meeting.
            std::istringstream lines(answer);
            std::string named = "(meeting not named)";
            // Takes the first line that holds the ID, whether or not the answer begins with
            // "error".
            for (std::string line; std::getline(lines, line);) {
              if (line.find(shortID) != std::string::npos) {
                // Cuts list and heading marks from the front, so "## Standup" followed by the ID
                // starts at "Standup".
                named = line.substr(line.find_first_not_of(" -#"));
                break;
              }
            }
            text += " " + tool + " (" + std::to_string(answer.size()) + " chars): " + named + ";";
          }
          return text;
        });
    out.step(
        "Diagnostics", [&] { return flow.exportDiagnostics(); },
        [](const auto& r) {
          return shown(r.archive) + ": " + count(static_cast<std::int64_t>(r.entries.size()), "entry", "entries") +
                 (r.unzipAccepts ? ", a sound ZIP" : ", which unzip REJECTS");
        },
        [](const auto& r) {
          return r.archive.string() + " " + std::to_string(r.bytes) + " bytes, " + std::to_string(r.entries.size()) +
                 " entries, unzip -t " + (r.unzipAccepts ? "ok" : "FAILED");
        });
    out.step(
        "Deletion", [&] { return flow.deleteMeeting(true); },
        [](const auto& r) {
          // A folder outside the library is looked at first and left unmentioned, since its still
          // being there says nothing about the deletion. Only for a folder inside does the line
          // tell whether it went.
          const std::string folder = r.sessionFolderOutside ? "" : r.sessionFolderGone ? " and its audio folder"
                                                                                         : " but NOT its audio folder";
          return "on a copy of the library: the meeting" + folder + " gone, " +
                 count(r.searchHits, "search hit", "search hits") + " left, the database " +
                 (r.integrity == "ok" ? "intact" : "DAMAGED (" + r.integrity + ")");
        },
        [](const auto& r) {
          return "on a copy (" + r.library.string() + "): " + std::to_string(r.meetingsLeft) +
                 " meetings left, folder " +
                 (r.sessionFolderOutside ? "outside the library, left alone"
                  : r.sessionFolderGone  ? "gone"
                                         : "STILL THERE") +
                 ", " + std::to_string(r.searchHits) + " search hits, launch repair recovered " +
                 std::to_string(r.recovered) + ", integrity " + r.integrity;
        });
    (void)audio;
    // Counts from before the flow was set up, so it includes that work and the printing as well as
    // the steps.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The path shown is the link's, which stays the same from run to run. VORN_INSPECTOR_VERSION
    // must be defined when this is compiled, as something a stream can print.
    std::cout << "Done in " << fixed(static_cast<double>(ms) / 1000, 1) << " s. The library stays in " << shown(link)
              << "; list what an assistant can ask of it:\n  npx @modelcontextprotocol/inspector@"
              << VORN_INSPECTOR_VERSION << " --cli " << shown(args[1]) << " --library " << shown(link)
              << " --method tools/list" << std::endl;
  } catch (const std::exception& error) {
    // An exception from any step ends the run here with status 1, which sets it apart from the 2
    // of a wrong call. The lines of the steps already finished have been flushed by then.
    std::cerr << "demo-app failed: " << error.what() << std::endl;
    return 1;
  }
  // Status 0 means that no step threw. Results such as "DIFFERS", "REJECTS" or "DAMAGED" stand
  // only in the printed lines and do not change it.
  return 0;
}
