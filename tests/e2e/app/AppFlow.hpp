#pragma once
// A small application host that drives the real stores on the main executor the way the
// desktop application does, against real backends: a private sound server with a
// conferencing client playing a tone, meeting detection over the real probe, the capture
// engine, the library on disk, the model-service client against a loopback service with
// canned replies, the vorn-mcp executable, the diagnostics archive and the launch repair.
// Only the speech engines are simulated, as they come from the host application.
//
// One AppFlow is one run on one library; its steps are called in order, each once, on
// the thread that made it (which acts as the main thread and drives
// SerialExecutor::main() while it waits). Every step returns what it produced so the
// caller (the end-to-end test, or `make demo-app`) can check or print it. A step that
// cannot do its work throws StepFailure with the reason.
//
//   AppFlow flow({.home = folder, .mcpExecutable = path});
//   auto audio = flow.startAudio();   // false: no sound server, simulated capture
//   auto joined = flow.detectAndStart();
//   ...

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Infra/UUID.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn::e2e {

class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The frequencies of the two sources, as the tracks should hold them.
inline constexpr double kMicrophoneHz = 440;
inline constexpr double kClientHz = 1000;
// The conferencing client the run plays as: its Linux stream carries this identifier.
inline constexpr const char* kClientStreamID = "com.electron.lark.iron.helper";
inline constexpr MeetingSource kClientSource = MeetingSource::feishu;

struct AppFlowOptions {
  // The run's own folder, standing in for the user's home: the application's data (the
  // library is <home>/share/vorn), its logs (<home>/state/vorn/logs), its settings and
  // keys (<home>/config/vorn), and the sound server's socket all live under it.
  std::filesystem::path home;
  // The vorn-mcp executable the serving step starts.
  std::filesystem::path mcpExecutable;
  // Whole seconds of capture to record (the recording store keeps takes of 3 s or more).
  std::int64_t captureSeconds = 3;
};

// How strongly a tone is present in a stretch of audio: the amplitude (full scale 1) of
// each frequency asked about.
using ToneLevels = std::map<double, double>;

struct AudioResult {
  bool realAudio = false;      // a private sound server runs
  std::string reason;          // why not, when it does not
  std::string server;          // its address
  std::int32_t clientPid = 0;  // the conferencing client playing the 1 kHz tone
};

struct DetectResult {
  std::vector<std::string> events;       // the detection events seen, in order ("joined(feishu)")
  std::optional<MeetingSource> offered;  // the meeting the recording store offers
  UUID meetingID;                        // the meeting the recording made
  std::string captureSource;             // "microphoneAndApp(com.electron.lark)"
  bool systemTrackActive = false;
};

struct Track {
  std::vector<std::filesystem::path> segments;  // sealed, in order
  std::int64_t frames = 0;
  double sampleRate = 0;
  double seconds() const { return sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0; }
  std::vector<std::string> formats;  // each segment's CAF format ("flac", "lpcm")
  ToneLevels tones;                  // 440 Hz and 1 kHz in the middle of the track
};

struct RecordResult {
  std::filesystem::path audioFolder;
  Track mic;
  Track sys;
  std::vector<std::string> leftovers;  // anything in the folder besides sealed segments and the journal
  std::string stateAfterStop;          // the meeting's state once the recording store settled
};

struct TranscribeResult {
  std::int64_t utterances = 0;
  std::optional<std::string> activeGeneration;
  std::string editedBefore, editedAfter;  // the line corrected by hand
  std::string learnedPair;                // "alias→surface"
  std::int64_t replacedLines = 0;         // lines the lexicon changed across the meeting
  std::vector<std::string> texts;         // every line's display text afterwards
  std::string state;                      // the meeting's state
};

struct SummaryResult {
  std::string headline;  // of the stored document, read back from a fresh handle
  std::int64_t takeaways = 0;
  std::int64_t actionItems = 0;
  std::int64_t boardBlocks = 0;
  std::vector<std::string> boardTexts;  // the stored board's visible texts
  bool documentRoundTrips = false;      // the stored document equals the one the store held
  bool boardRoundTrips = false;
  std::int64_t requests = 0;                 // requests the model service received
  std::optional<std::string> grounding;      // a one-line view of the grounding report
  std::int64_t facts = 0;                    // facts of the summary the grounding check examined
  std::vector<std::string> groundingMisses;  // facts of the summary the transcript does not hold
  std::string state;
};

struct PlaybackResult {
  std::filesystem::path listeningFile;
  double seconds = 0;
  std::int64_t channels = 0;
  ToneLevels tones;  // in the listening file
  std::optional<std::filesystem::path> waveform;
  std::int64_t peaks = 0;
  bool playerHasAudio = false;  // the player opened the listening file on the sound server
  std::optional<std::filesystem::path> exported;
  std::int64_t exportedBytes = 0;
  double exportedSeconds = 0;
  std::vector<std::string> notes;  // what this build could not do
};

struct ServeResult {
  std::map<std::string, std::string> answers;  // tool name → the text it returned
  std::string searchedWord;
  std::string serverName;
  std::int64_t exitStatus = -1;
};

struct DiagnosticsResult {
  std::filesystem::path archive;
  std::int64_t bytes = 0;
  std::vector<std::string> entries;
  bool unzipAccepts = false;
  std::string unzipOutput;
};

struct DeleteResult {
  std::int64_t meetingsLeft = -1;
  bool sessionFolderGone = false;
  bool sessionFolderOutside = false;  // the audio was not recorded into the library (simulated capture)
  std::int64_t searchHits = -1;
  std::int64_t recovered = -1;    // what the launch repair of a fresh handle recovered
  std::string integrity;          // PRAGMA integrity_check
  std::filesystem::path library;  // where the deletion ran
};

class AppFlow {
 public:
  explicit AppFlow(AppFlowOptions options);
  ~AppFlow();
  AppFlow(const AppFlow&) = delete;
  AppFlow& operator=(const AppFlow&) = delete;

  // The library folder (open it with vorn-mcp --library).
  std::filesystem::path library() const;

  // 1. The private sound server: a 440 Hz sine source as the microphone, the client as a
  //    child playing 1 kHz into the speakers. Without one, later steps use the simulated
  //    capture engine.
  AudioResult startAudio();
  // 2. Detection over the real probe sees the client join; the recording store starts a
  //    recording of the microphone and that client from the offered meeting.
  DetectResult detectAndStart();
  // 3. Records for the configured seconds, stops, and waits for the sealed segments to be
  //    compressed and the transcription to be queued.
  RecordResult record();
  // 4. Waits for the simulated transcription to be saved, corrects one line by hand, and
  //    has the lexicon learn the pair, store it and replace it across the meeting.
  TranscribeResult transcribe();
  // 5. Summary document and board from the loopback model service, grounding, saved.
  SummaryResult summarise();
  // 6. The listening file, its waveform and the audio export.
  PlaybackResult playback();
  // 7. vorn-mcp on the library, consent on, asked four tools.
  ServeResult serve();
  // 8. The diagnostics archive, tested with `unzip -t`.
  DiagnosticsResult exportDiagnostics();
  // 9. Deletes the meeting, then opens the library afresh for the launch repair and the
  //    integrity check. With `onCopy`, all of it happens on a copy of the library, so the
  //    library itself keeps the meeting for browsing.
  DeleteResult deleteMeeting(bool onCopy = false);

 private:
  void makeRecordingStore();

  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vorn::e2e
