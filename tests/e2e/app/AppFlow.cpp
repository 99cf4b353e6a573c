#include "AppFlow.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>

#include "Audio/AudioSourceCatalog.hpp"
#include "Audio/ExportEngine.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Audio/RealCaptureEngine.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Audio/Waveform.hpp"
#include "Database/AppDatabase.hpp"
#include "Diagnostics/CrashReportScan.hpp"
#include "Diagnostics/DiagnosticsBundle.hpp"
#include "Diagnostics/SettingsSummary.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingDetectionEngine.hpp"
#include "Engines/Export/ExportFilename.hpp"
#include "Engines/LanguageRoutedEngine.hpp"
#include "Engines/MeetingAppCaptureOption.hpp"
#include "Engines/MockCaptureEngine.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Date.hpp"
#include "Infra/FolderRelocation.hpp"
#include "Infra/Logging/LogConfiguration.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Infra/ShortID.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "Services/Prefs.hpp"
#include "SimulatedTranscriber.hpp"
#include "Stores/ASRContext.hpp"
#include "Stores/LexiconStore.hpp"
#include "Stores/MeetingStore.hpp"
#include "Stores/PlaybackStore.hpp"
#include "Stores/RecordingStore.hpp"
#include "Stores/SummaryStore.hpp"
#include "support/LoopbackHTTPServer.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/Tones.hpp"

namespace vorn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every wait of a step ends here at the latest: a guard against a hang, never a measure.
constexpr auto kGuard = 90s;

// The canned replies of the model service: the document for the JSON-mode request, the
// board for the other. Line numbers point into the three lines of the transcript; the
// overview's sum is said nowhere in the meeting, for the grounding check to find.
constexpr const char* kDocReply = R"({"headline": "Roadmap review: budget due Friday",
 "overview": "The team reviewed the roadmap; John sends the budget of 40,000 on Friday.",
 "takeaways": [{"text": "John sends the budget on Friday", "emphases": ["Friday"], "evidence": 1}],
 "topics": [{"title": "Roadmap", "range": [0, 2], "groups": [{"points": [{"text": "Weekly roadmap review", "evidence": 0}]}]}],
 "decisions": [{"text": "Ask John about the launch date", "evidence": 2}],
 "actionItems": [{"text": "Send the budget", "assignee": "John", "due": "Friday", "evidence": 1}],
 "openQuestions": [],
 "glossary": []})";
constexpr const char* kBoardReply = R"({"blocks": [
  {"type": "hero", "headline": "Budget due Friday", "overview": "John sends the budget on Friday.", "emphasis": ["Friday"]},
  {"type": "followups", "actions": [{"text": "Send the budget", "assignee": "John", "ref": 1}]}
]})";

std::string generationReply(const std::string& text) {
  return nlohmann::json{
      {"id", "r"},
      {"status", "completed"},
      {"output",
       nlohmann::json::array(
           {{{"type", "message"}, {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", text}}})}}})}}
      .dump();
}

std::string describe(const MeetingState& state) { return nlohmann::json::parse(encodeJSON(state)).begin().key(); }

// The format of a CAF file: the format identifier of its description chunk.
std::string cafFormat(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const auto desc = head.find("desc");
  if (head.rfind("caff", 0) != 0 || desc == std::string::npos || head.size() < desc + 24) return "?";
  return head.substr(desc + 20, 4);
}

// Every sample of an audio file as 16-bit values, its channels averaged.
std::vector<std::int16_t> decodeMono(const fs::path& file, double& rate, std::int64_t& channels) {
  auto reader = AudioFileReader::current().open(file);
  const auto format = reader->processingFormat();
  rate = format.sampleRate;
  channels = format.channelCount;
  std::vector<float> buffer(static_cast<std::size_t>(8192 * format.channelCount));
  std::vector<std::int16_t> out;
  for (;;) {
    const std::int64_t n = reader->read(buffer.data(), 8192);
    if (n <= 0) return out;
    for (std::int64_t i = 0; i < n; ++i) {
      float sum = 0;
      for (std::int64_t c = 0; c < format.channelCount; ++c)
        sum += buffer[static_cast<std::size_t>(i * format.channelCount + c)];
      const float mono = std::clamp(sum / static_cast<float>(format.channelCount), -1.0f, 32767.0f / 32768.0f);
      out.push_back(static_cast<std::int16_t>(std::lround(mono * 32768.0f)));
    }
  }
}

// The amplitude of each of the two sources' tones in the middle second of `samples`: clear
// of how each source started and stopped.
ToneLevels middleTones(const std::vector<std::int16_t>& samples, double rate) {
  ToneLevels levels;
  if (rate <= 0 || samples.size() <= static_cast<std::size_t>(rate)) return levels;
  const auto window = static_cast<std::size_t>(rate);
  const std::size_t first = (samples.size() - window) / 2;
  for (double frequency : {kMicrophoneHz, kClientHz}) {
    levels[frequency] = testing::toneAmplitude(samples, rate, frequency, first, window);
  }
  return levels;
}

Track readTrack(const fs::path& audio, const std::string& name) {
  Track track;
  std::vector<std::int16_t> samples;
  for (int index = 0;; ++index) {
    char file[64];
    std::snprintf(file, sizeof file, "track-%s-%04d.caf", name.c_str(), index);
    if (!fs::exists(audio / file)) break;
    track.segments.push_back(audio / file);
    track.formats.push_back(cafFormat(audio / file));
    std::int64_t channels = 0;
    auto part = decodeMono(audio / file, track.sampleRate, channels);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  track.frames = static_cast<std::int64_t>(samples.size());
  track.tones = middleTones(samples, track.sampleRate);
  return track;
}

// Detection switched off: the recording store drops the stream it reads (which ends the
// polling behind it) for this one, which has ended already.
class NoDetection final : public DetectionEngine {
 public:
  AsyncStream<DetectionEvent> events() override { return AsyncStream<DetectionEvent>::finished(); }
};

// Seconds of live audio the capture engine has handed out, per track.
struct LiveCounter {
  std::atomic<double> mic{0};
  std::atomic<double> sys{0};
};

}  // namespace

struct AppFlow::State {
  explicit State(AppFlowOptions o)
      : options(std::move(o)),
        folders(FakeStandardFolders::under(options.home)),
        defaults(std::make_shared<FileUserDefaults>(AppFolders::config(folders) / "defaults.json")),
        secrets(AppFolders::config(folders) / "keychain" / "items.json") {}

  AppFlowOptions options;
  // The run's home stands in for the user's: the program's folders lie under it as they
  // lie under the XDG base folders.
  FakeStandardFolders folders;
  ScopedStandardFolders scopedFolders{folders};
  std::shared_ptr<FileUserDefaults> defaults;
  ScopedPrefsDefaults scopedDefaults{defaults};
  FileSecretStore secrets;
  ScopedSecretStore scopedSecrets{secrets};
  // The texts the checks read (speaker names, states) in one language, whatever the machine's.
  FakeLocale locale{"en_US"};
  ScopedLocale scopedLocale{locale};

  std::optional<testing::PulseAudioDaemon> daemon;
  std::unique_ptr<ChildProcess> client;
  bool realAudio = false;

  std::optional<AppDatabase> database;
  std::shared_ptr<MeetingStore> meetings;
  std::unique_ptr<LexiconStore> lexicon;
  std::shared_ptr<SummaryStore> summaries;
  std::shared_ptr<RecordingStore> recording;
  Subscription phaseWatch;
  std::optional<UUID> transcriptReady;
  std::shared_ptr<CaptureEngine> capture;
  std::shared_ptr<LanguageRoutedInferenceEngine> inference;
  std::shared_ptr<MeetingDetectionEngine> detection;
  DetachedTask<> liveTask;
  std::shared_ptr<LiveCounter> live = std::make_shared<LiveCounter>();
  std::vector<std::string> detectionEvents;

  std::optional<testing::LoopbackHTTPServer> modelService;
  UUID meetingID;
  fs::path audioFolder;

  fs::path library() const { return VornPaths::applicationSupport(); }

  // Runs the main executor until `done()` holds.
  template <class Done>
  void pumpUntil(Done done, const std::string& what) {
    auto& main = SerialExecutor::main();
    const auto giveUp = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      main.drain();
      if (done()) return;
      if (std::chrono::steady_clock::now() > giveUp) throw StepFailure("gave up waiting for " + what);
      std::stop_source slice;
      main.postAfter(20ms, [&slice] { slice.request_stop(); });
      main.run(slice.get_token());
    }
  }
};

AppFlow::AppFlow(AppFlowOptions options) : s_(std::make_unique<State>(std::move(options))) {
  // What the host does first at launch: what an earlier build kept elsewhere moves into
  // the folders of today (nothing, in a fresh home).
  FolderRelocation::run();
  fs::create_directories(s_->library());
  // The application's own log file, so the diagnostics archive has logs to carry.
  LogConfiguration logging = LogConfiguration::defaultFor(LogHost::app);
  logging.fileSink = true;
  logging.stderrMirror = false;
  logging.fileSinkDirectory = VornPaths::logsRoot();
  VornLog::configure(logging);

  // The model service first: making it clears the proxy variables, which no other thread
  // may be reading then.
  s_->modelService.emplace();
  s_->modelService->respond([](const testing::ReceivedRequest& request) {
    const bool jsonMode = request.body.find(R"("format":{"type":"json_object"})") != std::string::npos;
    return testing::ScriptedReply::json(200, generationReply(jsonMode ? kDocReply : kBoardReply));
  });

  // What the host does at launch: the library, the meeting store (with its launch
  // repair), the lexicon, the summary store, and the language router with the engine of
  // each language.
  s_->database = AppDatabase::onDisk(s_->library());
  s_->meetings = MeetingStore::make(*s_->database, VornPaths::sessionsRoot());
  s_->lexicon = std::make_unique<LexiconStore>(*s_->database, s_->defaults);
  auto engine = std::make_shared<SimulatedTranscriber>();
  s_->inference = std::make_shared<LanguageRoutedInferenceEngine>(engine, engine, engine);
  s_->summaries = SummaryStore::make(s_->defaults, KeychainStore("app.vorn.summary"));
  s_->summaries->lexiconTermsProvider = [&s = *s_](const UUID& id) {
    const auto transcript = s.meetings->transcript(id);
    return s.lexicon->promptTerms(id, transcript.get(), LexiconStore::promptTermLimit);
  };
  s_->lexicon->onBulkReplaced = [meetings = std::weak_ptr(s_->meetings)](const UUID& id) {
    if (auto store = meetings.lock()) store->reloadTranscript(id);
  };
}

AppFlow::~AppFlow() {
  s_->liveTask.cancel();
  s_->liveTask.wait();
  // Detection off before the store goes: its reading task would otherwise wait for the
  // next event, and the polling behind it go on, for as long as the process lives.
  if (s_->recording) s_->recording->startDetection(std::make_shared<NoDetection>(), s_->meetings);
  s_->phaseWatch = {};
  s_->recording.reset();
  SerialExecutor::main().drain();
  Parking::waitUntilIdle();
  SerialExecutor::main().drain();
  s_->capture.reset();
  SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  s_->client.reset();
  s_->daemon.reset();
  // The simulated engine's empty audio folder lies outside the library, where deleting a
  // meeting never reaches.
  if (!s_->realAudio && !s_->audioFolder.empty()) {
    std::error_code ignored;
    fs::remove_all(s_->audioFolder.parent_path(), ignored);
  }
  VornLog::configure(LogConfiguration::defaultFor(detectedLogHost()));
}

fs::path AppFlow::library() const { return s_->library(); }

AudioResult AppFlow::startAudio() {
  AudioResult result;
  if (!testing::pacatInstalled()) {
    result.reason = "pacat is not installed (scripts/install-deps installs it)";
  } else {
    s_->daemon.emplace();
    if (!s_->daemon->running()) {
      result.reason = s_->daemon->failure();
      s_->daemon.reset();
    }
  }
  if (!s_->daemon) {
    s_->capture = std::make_shared<MockCaptureEngine>();
    makeRecordingStore();
    return result;
  }
  result.realAudio = s_->realAudio = true;
  result.server = s_->daemon->server();
  // The daemon's sine source is the microphone.
  if (!testing::pactl({"set-default-source", "mic"})) throw StepFailure("cannot make the sine source the microphone");
  const fs::path tone = s_->options.home / "client-1khz.raw";
  testing::writeTone(tone, kClientHz, 0.25, 60);
  s_->client = testing::playTone(tone, kClientStreamID);
  result.clientPid = s_->client->pid();
  s_->capture = std::make_shared<RealCaptureEngine>();
  makeRecordingStore();
  return result;
}

void AppFlow::makeRecordingStore() {
  auto& s = *s_;
  // As the host makes it: no live-caption engine is installed, the user's switches decide.
  // The simulated capture engine opens no microphone, so it needs no access to one.
  s.recording = RecordingStore::make(
      s.capture, s.inference, [] { return std::shared_ptr<LiveTranscriptionEngine>(); },
      s.realAudio ? MicrophonePermissionGate::live() : MicrophonePermissionGate::alwaysGranted(),
      [] { return std::vector<Voiceprint>{}; }, [] { return Prefs::autoStopOnLeave(); },
      MeetingMuteSyncGate::live([] { return Prefs::meetingMuteSync(); }),
      [] { return Prefs::muteMicOnMeetingStart(); });
  s.recording->onTranscriptReady = [&s](const UUID& id) { s.transcriptReady = id; };
  s.recording->asrContextProvider = [&s](const UUID& id) {
    const auto transcript = s.meetings->transcript(id);
    return ASRContext::compose(s.lexicon.get(), id, transcript.get(), {}, 0);
  };
  s.recording->mixdown = [](const fs::path& audio) { return PlaybackMixdown::ensurePlaybackFileSerialized(audio); };
  s.phaseWatch = s.recording->phase.observe([&s](const RecordingPhase& phase) {
    if (const auto* detected = phase.as<RecordingPhase::detected>()) {
      s.detectionEvents.push_back("detected(" + std::string(rawValue(detected->source)) + ")");
    }
  });
}

DetectResult AppFlow::detectAndStart() {
  DetectResult result;
  auto& s = *s_;
  // The engine the host runs, over the real probe, for the client the run plays as; the
  // recording store reads its events and offers the meeting.
  s.detection = std::make_shared<MeetingDetectionEngine>(
      std::vector<MeetingClientProfile>{MeetingClientCatalog::feishu()}, 500ms, nullptr);
  s.recording->startDetection(s.detection, s.meetings);
  const auto offered = [&s]() -> std::optional<MeetingSource> {
    const auto* detected = s.recording->phase.value().as<RecordingPhase::detected>();
    return detected ? std::optional(detected->source) : std::nullopt;
  };
  if (s.realAudio) {
    s.pumpUntil([&] { return offered().has_value(); }, "the client's meeting to be detected");
  } else {
    // Nothing plays without a sound server: offer the meeting as the demonstrations do.
    s.recording->simulateDetection(kClientSource);
  }
  result.events = s.detectionEvents;
  result.offered = offered();
  if (!result.offered) throw StepFailure("no meeting was offered");

  const auto source = MeetingAppCaptureOption::captureSource(*result.offered);
  if (!source) throw StepFailure("the detected client has no capture choice");
  if (const auto* app = source->as<CaptureSourceKind::microphoneAndApp>()) {
    result.captureSource = "microphoneAndApp(" + app->bundleID + ")";
  }

  // Live audio tells how much has been recorded.
  auto liveAudio = std::make_shared<AsyncStream<LiveAudioChunk>>(s.capture->liveAudio());
  s.liveTask = DetachedTask<>([liveAudio, live = s.live] {
    while (auto chunk = liveAudio->next()) {
      const double seconds = static_cast<double>(chunk->samples.size()) / chunk->sampleRate;
      auto& total = chunk->track == LiveTrack::microphone ? live->mic : live->sys;
      total.store(total.load() + seconds);
    }
  });

  // The user takes the offer: the recording is attributed to the offered client.
  const auto id = s.recording->start(*source, std::nullopt, s.meetings);
  if (!id) throw StepFailure("the recording did not start");
  s.meetingID = *id;
  if (s.realAudio) {
    s.pumpUntil(
        [&] {
          return (s.live->mic.load() > 0 && s.live->sys.load() > 0) || s.recording->startFailure.value().has_value();
        },
        "the capture to start");
  }
  if (const auto failure = s.recording->startFailure.value())
    throw StepFailure("the capture failed: " + failure->message);
  if (auto* real = dynamic_cast<RealCaptureEngine*>(s.capture.get())) {
    result.systemTrackActive = real->sessionInfo() && real->sessionInfo()->systemTrackActive;
  }
  result.meetingID = s.meetingID;
  return result;
}

RecordResult AppFlow::record() {
  RecordResult result;
  auto& s = *s_;
  const auto wanted = static_cast<double>(s.options.captureSeconds);
  s.pumpUntil(
      [&] {
        const bool ticked = s.recording->elapsedSeconds.value() >= s.options.captureSeconds;
        return ticked && (!s.realAudio || (s.live->mic.load() >= wanted && s.live->sys.load() >= wanted));
      },
      "seconds of capture");
  if (s.recording->stop(s.meetings) != s.meetingID) throw StepFailure("the recording was not kept");
  // The row knows its audio folder from the start; the capture has stopped once no segment
  // is left open.
  s.pumpUntil(
      [&] {
        const auto path = s.meetings->meeting(s.meetingID)->sessionPath;
        if (!path) return false;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(*path, error)) {
          if (entry.path().extension() == ".partial") return false;
        }
        return !error;
      },
      "the capture to stop");
  s.audioFolder = *s.meetings->meeting(s.meetingID)->sessionPath;
  // A segment is renamed from its partial name before its compression is queued (its
  // manifest line, synced, comes between), so an idle queue alone may predate the last one.
  s.pumpUntil(
      [&] {
        SegmentedTrackWriter::compressionQueue().waitUntilIdle();
        for (const auto& entry : fs::directory_iterator(s.audioFolder)) {
          const bool sealed = entry.path().filename().string().starts_with("track-") &&
                              entry.path().extension() == ".caf";
          if (sealed && cafFormat(entry.path()) == "lpcm") return false;
        }
        return true;
      },
      "the sealed segments to be compressed");

  result.audioFolder = s.audioFolder;
  result.mic = readTrack(s.audioFolder, "mic");
  result.sys = readTrack(s.audioFolder, "sys");
  for (const auto& entry : fs::directory_iterator(s.audioFolder)) {
    const std::string name = entry.path().filename().string();
    const bool sealed = name.starts_with("track-") && entry.path().extension() == ".caf";
    if (!sealed && name != "manifest.jsonl") result.leftovers.push_back(name);
  }
  result.stateAfterStop = describe(s.meetings->meeting(s.meetingID)->state);
  return result;
}

TranscribeResult AppFlow::transcribe() {
  TranscribeResult result;
  auto& s = *s_;
  const UUID id = s.meetingID;
  // The recording store transcribes what it recorded and says so.
  s.pumpUntil([&] { return s.transcriptReady == id; }, "the transcript");
  result.activeGeneration = s.meetings->activeGenerationID(id);
  auto transcript = s.meetings->transcript(id);
  if (!transcript) throw StepFailure("no transcript after the save");
  result.utterances = static_cast<std::int64_t>(transcript->utterances.size());

  // The user corrects one line; the lexicon learns the pair, the user accepts it, and it
  // is replaced across the meeting.
  const Utterance line = transcript->utterances.at(SimulatedTranscriber::kCorrectedLine);
  result.editedBefore = line.displayText();
  result.editedAfter = SimulatedTranscriber::correction();
  s.meetings->editUtterance(id, line.id, result.editedAfter);
  s.lexicon->noteEdit(id, line.id, result.editedBefore, result.editedAfter);
  if (const auto& suggestion = s.lexicon->suggestion.value()) {
    result.learnedPair = suggestion->id();
    result.replacedLines = s.lexicon->acceptSuggestion();
  }
  for (const auto& utterance : s.meetings->transcript(id)->utterances) result.texts.push_back(utterance.displayText());
  result.state = describe(s.meetings->meeting(id)->state);
  return result;
}

SummaryResult AppFlow::summarise() {
  SummaryResult result;
  auto& s = *s_;
  const UUID id = s.meetingID;
  // The user's profile for the model service, as the settings screen saves it.
  s.summaries->saveProfile(ProviderProfile{.id = UUID::random(),
                                           .name = "Loopback",
                                           .kind = ProviderProtocolKind::openAIChat,
                                           .baseURL = s.modelService->url("/v1"),
                                           .model = "e2e-model"},
                           "e2e-key");
  s.summaries->setOutputLanguage("en");
  bool finished = false;
  auto run = s.summaries->generate(id, s.meetings, [&finished] { finished = true; });
  s.pumpUntil([&] { return finished; }, "the summary run to end");
  if (const auto error = s.summaries->lastErrors.value().find(id); error != s.summaries->lastErrors.value().end()) {
    throw StepFailure("the summary failed: " + error->second);
  }
  if (const auto error = s.summaries->boardErrors.value().find(id); error != s.summaries->boardErrors.value().end()) {
    throw StepFailure("the board failed: " + error->second);
  }
  if (const auto report = s.summaries->groundingReports.value().find(id);
      report != s.summaries->groundingReports.value().end()) {
    std::string misses;
    for (const auto& miss : report->second.misses) misses += (misses.empty() ? "" : ", ") + miss.text;
    result.grounding = std::to_string(report->second.groundedCount()) + "/" + std::to_string(report->second.total) +
                       " grounded" + (misses.empty() ? std::string() : " (missing: " + misses + ")");
    for (const auto& miss : report->second.misses) result.groundingMisses.push_back(miss.text);
    result.facts = report->second.total;
  }

  // Read back through a handle of its own, as the next launch would.
  const AppDatabase fresh = AppDatabase::readOnly(s.library());
  const auto storedDoc = fresh.loadDoc(id);
  const auto storedBoard = fresh.loadBoard(id);
  if (!storedDoc || !storedBoard) throw StepFailure("the summary was not stored");
  result.headline = storedDoc->headline;
  result.takeaways = static_cast<std::int64_t>(storedDoc->takeaways.size());
  result.actionItems = static_cast<std::int64_t>(fresh.loadActionItems(id).size());
  result.boardBlocks = static_cast<std::int64_t>(storedBoard->blocks.size());
  result.boardTexts = storedBoard->allTexts();
  result.documentRoundTrips = s.meetings->doc(id) && *storedDoc == *s.meetings->doc(id);
  result.boardRoundTrips = s.meetings->board(id) && *storedBoard == *s.meetings->board(id);
  result.requests = static_cast<std::int64_t>(s.modelService->requestCount());
  result.state = describe(s.meetings->meeting(id)->state);
  return result;
}

PlaybackResult AppFlow::playback() {
  PlaybackResult result;
  auto& s = *s_;
  if (!s.realAudio) {
    result.notes.push_back("no recorded audio to mix (simulated capture)");
    return result;
  }
  Task<fs::path> mix([audio = s.audioFolder] { return PlaybackMixdown::ensurePlaybackFileSerialized(audio); });
  result.listeningFile = mix.value();
  double rate = 0;
  auto samples = decodeMono(result.listeningFile, rate, result.channels);
  result.seconds = rate > 0 ? static_cast<double>(samples.size()) / rate : 0;
  result.tones = middleTones(samples, rate);

  // The meeting opened in the player: it loads the waveform, which is kept beside the file.
  const UUID id = s.meetingID;
  const Meeting meeting = *s.meetings->meeting(id);
  auto player = PlaybackStore::make(meeting.durationMs, s.meetings->playbackPosition(id), result.listeningFile);
  player->onPositionCommit = [&s, id](std::int64_t ms) { s.meetings->setPlaybackPosition(ms, id); };
  s.pumpUntil([&] { return !player->waveformPeaks.value().empty(); }, "the waveform");
  result.peaks = static_cast<std::int64_t>(player->waveformPeaks.value().size());
  result.playerHasAudio = player->hasRealAudio();
  player.reset();
  if (WaveformSidecar::read(result.listeningFile)) result.waveform = WaveformSidecar::location(result.listeningFile);

  // The audio export, named from the user's template into a folder of the run's own.
  const auto transcript = s.meetings->transcript(id);
  const auto doc = s.meetings->doc(id);
  ExportOptions options = Prefs::exportDefaults();
  options.format = ExportFormat::audio;
  const fs::path folder = s.options.home / "exports";
  fs::create_directories(folder);
  const fs::path destination =
      folder /
      (ExportFilename::render(Prefs::exportFilenameTemplate(), meeting.startedAt, meeting.displayTitle()) + ".m4a");
  ExportEngine()
      .exportMeeting(meeting, transcript ? std::optional(*transcript) : std::nullopt,
                     doc ? std::optional(*doc) : std::nullopt, *s.meetings->actionItems(id), options, destination)
      .value();
  result.exported = destination;
  result.exportedBytes = static_cast<std::int64_t>(fs::file_size(destination));
  double exportedRate = 0;
  std::int64_t exportedChannels = 0;
  auto exported = decodeMono(destination, exportedRate, exportedChannels);
  result.exportedSeconds = exportedRate > 0 ? static_cast<double>(exported.size()) / exportedRate : 0;
  return result;
}

ServeResult AppFlow::serve() {
  ServeResult result;
  auto& s = *s_;
  MCPConsent::enable(s.library());
  const std::string shortID = ShortID::of(s.meetingID);
  result.searchedWord = SimulatedTranscriber::kSearchWord;

  std::vector<nlohmann::json> requests = {
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "initialize"},
       {"params",
        {{"protocolVersion", "2025-06-18"},
         {"capabilities", nlohmann::json::object()},
         {"clientInfo", {{"name", "vorn-e2e"}, {"version", "1"}}}}}},
      {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
  };
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"meetings_list", nlohmann::json::object()},
      {"meeting_get", {{"meeting_ids", {shortID}}, {"include_board", true}}},
      {"transcript_get", {{"meeting_id", shortID}}},
      {"meetings_search", {{"query", result.searchedWord}}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    requests.push_back({{"jsonrpc", "2.0"},
                        {"id", static_cast<int>(i) + 2},
                        {"method", "tools/call"},
                        {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
  }
  const fs::path input = s.options.home / "mcp-requests.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& request : requests) out << request.dump() << "\n";
  }

  auto output = std::make_shared<std::string>();
  auto mutex = std::make_shared<std::mutex>();
  auto child = ChildProcessLauncher::system().launch(
      {.executable = "/bin/sh",
       .arguments = {"-c", "exec \"$0\" --library \"$1\" < \"$2\"", s.options.mcpExecutable.string(),
                     s.library().string(), input.string()},
       .onOutput =
           [output, mutex](std::string_view bytes) {
             std::lock_guard lock(*mutex);
             output->append(bytes);
           },
       .onExit = {}});
  const auto end = child->waitUntilExit();
  result.exitStatus = end.reason == ChildProcessExit::Reason::exit ? end.status : -end.status;

  std::lock_guard lock(*mutex);
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    const auto response = nlohmann::json::parse(line, nullptr, false);
    if (response.is_discarded() || !response.contains("id")) continue;
    const int number = response["id"].get<int>();
    if (number == 1) {
      result.serverName = response["result"]["serverInfo"]["name"].get<std::string>();
      continue;
    }
    if (number < 2 || number >= 2 + static_cast<int>(calls.size())) continue;
    std::string text;
    if (response.contains("error")) {
      text = "error: " + response["error"].dump();
    } else {
      for (const auto& part : response["result"]["content"]) text += part.value("text", "");
      if (response["result"].value("isError", false)) text = "error: " + text;
    }
    result.answers[calls[static_cast<std::size_t>(number - 2)].first] = text;
  }
  return result;
}

DiagnosticsResult AppFlow::exportDiagnostics() {
  DiagnosticsResult result;
  auto& s = *s_;
  const Date now = Date::now();
  const fs::path folder = s.options.home / "exports";
  fs::create_directories(folder);
  result.archive = folder / (DiagnosticsBundle::suggestedFilename(now) + ".zip");
  const DiagnosticsBundle::Options options(DiagnosticsBundle::defaultLogURLs(VornPaths::logsRoot()),
                                           CrashReportScan::searchRoots(), VornPaths::applicationSupport() / "models",
                                           SettingsSummary::capture(*s.defaults), true, 1, 2.0);
  const auto report = DiagnosticsBundle::exportTo(result.archive, options, now);
  result.bytes = report.bytes;
  result.entries = report.entries;

  auto output = std::make_shared<std::string>();
  auto child =
      ChildProcessLauncher::system().launch({.executable = "/usr/bin/unzip",
                                             .arguments = {"-t", result.archive.string()},
                                             .onOutput = [output](std::string_view bytes) { output->append(bytes); },
                                             .onExit = {}});
  result.unzipAccepts = child->waitUntilExit() == ChildProcessExit{ChildProcessExit::Reason::exit, 0};
  result.unzipOutput = *output;
  return result;
}

DeleteResult AppFlow::deleteMeeting(bool onCopy) {
  DeleteResult result;
  auto& s = *s_;
  fs::path library = s.library();
  fs::path sessions = VornPaths::sessionsRoot();
  std::shared_ptr<MeetingStore> meetings = s.meetings;
  fs::path sessionFolder = s.audioFolder.parent_path();
  std::optional<AppDatabase> copy;
  if (onCopy) {
    // Everything written so far into the database file itself, then the folder copied;
    // the copy's meeting points at its own copy of the audio before any store opens it.
    s.database->writer->writeWithoutTransaction([](Connection& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
    const fs::path copied = s.options.home / "deleted-copy" / "vorn";
    fs::remove_all(copied.parent_path());
    fs::create_directories(copied.parent_path());
    fs::copy(library, copied, fs::copy_options::recursive);
    sessions = copied / "sessions";
    library = copied;
    copy = AppDatabase::onDisk(library);
    // Only a folder of the library's own sessions was copied along (the simulated capture
    // engine records outside it).
    const fs::path inside = sessionFolder.lexically_relative(VornPaths::sessionsRoot());
    if (!inside.empty() && *inside.begin() != "..") {
      sessionFolder = sessions / inside;
      copy->updateMeetingSessionPath(s.meetingID, (sessionFolder / "audio").string());
    }
    meetings = MeetingStore::make(*copy, sessions);
  }
  result.library = library;
  meetings->deleteMeeting(s.meetingID);
  meetings.reset();
  copy.reset();

  // The next launch: a fresh handle, the launch repair, the integrity check.
  const AppDatabase fresh = AppDatabase::onDisk(library);
  result.recovered = static_cast<std::int64_t>(fresh.reconcileOnLaunch(sessions).size());
  result.meetingsLeft = static_cast<std::int64_t>(fresh.fetchAllMeetings().size());
  result.searchHits = static_cast<std::int64_t>(fresh.search(SimulatedTranscriber::kSearchWord).size());
  result.integrity = fresh.writer->read(
      [](Connection& db) { return db.fetchOne<std::string>("PRAGMA integrity_check").value_or(""); });
  std::error_code ec;
  result.sessionFolderGone = !fs::exists(fs::symlink_status(sessionFolder, ec));
  result.sessionFolderOutside = sessionFolder.lexically_relative(sessions).begin()->string() == "..";
  return result;
}

}  // namespace vorn::e2e
