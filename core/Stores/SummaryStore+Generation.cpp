// Generation runs and board rebuilds. What happens on the main thread and what on the
// run's task is split so that every published property and every MeetingStore call stays
// on the main thread: the task makes the model requests and hands each outcome to the main
// executor, where the store applies it.

#include <exception>
#include <stop_token>
#include <utility>

#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Clock.hpp"
#include "Stores/SummaryStore.hpp"

namespace vorn {

namespace {

constexpr std::int64_t kChunkBudgetChars = 24000;
constexpr std::int64_t kOverlapUtterances = 6;
constexpr std::int64_t kMaxTokens = 16384;
constexpr double kTemperature = 0.3;

template <class Map, class Value>
void setEntry(Observable<Map>& property, const UUID& id, Value value) {
  property.update([&](Map& map) { map.insert_or_assign(id, std::move(value)); });
}

template <class Map>
void removeEntry(Observable<Map>& property, const UUID& id) {
  property.update([&](Map& map) { map.erase(id); });
}

void insertID(Observable<std::set<UUID>>& property, const UUID& id) {
  property.update([&](std::set<UUID>& set) { set.insert(id); });
}

// The text a user reads for a failed model request: the provider error's own text, else
// the error's description.
std::string failureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProviderError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return VornCoreL10n::string("Unknown error");
  }
}

template <class F>
auto capture(F&& body, std::exception_ptr& error) -> std::optional<std::invoke_result_t<F&>> {
  try {
    return body();
  } catch (...) {
    error = std::current_exception();
    return std::nullopt;
  }
}

}  // namespace

// Everything a generation run or a board rebuild takes at its start and keeps to its end.
struct SummaryStore::Run {
  std::shared_ptr<SummaryStore> store;
  std::shared_ptr<MeetingStore> meetings;
  UUID meetingID;
  Meeting meeting;
  std::shared_ptr<const Transcript> transcript;
  std::optional<std::string> sourceGeneration;
  SummaryEngine engine;
  Completion completion;
  bool multiChunk = false;
  // A run's start, for its duration.
  ClockInstant start{};
  // A rebuild of a long meeting's board: the digest of its stored summary.
  std::optional<std::string> digest{};
  // Set on the main thread as a run's outcomes are applied.
  std::optional<SummaryDocResult> savedDocument{};
  bool boardSaved = false;
};

std::shared_ptr<SummaryStore::Run> SummaryStore::newRun(const UUID& meetingID, std::shared_ptr<MeetingStore> meetings,
                                                       const Meeting& meeting,
                                                       std::shared_ptr<const Transcript> transcript,
                                                       std::optional<std::string> sourceGeneration,
                                                       SummaryEngine engine, Completion completion) {
  return std::make_shared<Run>(Run{.store = shared_from_this(),
                                   .meetings = std::move(meetings),
                                   .meetingID = meetingID,
                                   .meeting = meeting,
                                   .transcript = std::move(transcript),
                                   .sourceGeneration = std::move(sourceGeneration),
                                   .engine = std::move(engine),
                                   .completion = std::move(completion)});
}

std::string SummaryStore::resolvedOutputLanguage(TranscriptionLanguage language) const {
  if (outputLanguage.value() != "ui") return outputLanguage.value();
  return language == TranscriptionLanguage::chineseMixed ? "zh" : "en";
}

std::optional<SummaryEngine> SummaryStore::makeEngine(const UUID& meetingID, TranscriptionLanguage meetingLanguage,
                                                      ErrorMap& errorSink) {
  const std::optional<ProviderProfile> profile = defaultProfile();
  if (!profile) {
    setEntry(errorSink, meetingID, VornCoreL10n::string("No AI provider configured yet"));
    return std::nullopt;
  }
  std::optional<std::string> key;
  try {
    key = keychain_.get(profile->id.uuidString());
  } catch (const KeychainStore::KeychainError& e) {
    setEntry(errorSink, meetingID,
             VornCoreL10n::string("Keychain refused access to the API key (%d) — save it again in Settings",
                                  {e.status()}));
    return std::nullopt;
  } catch (const std::exception& e) {
    setEntry(errorSink, meetingID, std::string(e.what()));
    return std::nullopt;
  }
  if (!key) {
    setEntry(errorSink, meetingID, VornCoreL10n::string("API key missing — save it again in Settings"));
    return std::nullopt;
  }
  const HTTPSessionConfiguration configuration =
      sessionConfiguration_ ? *sessionConfiguration_ : OpenAIChatClient::defaultConfiguration();
  auto client = std::make_shared<const OpenAIChatClient>(profile->baseURL, *key, profile->model, configuration,
                                                         OpenAIChatClient::RetryPolicy::default_());
  SummaryEngine::Options options{
      .outputLanguage = resolvedOutputLanguage(meetingLanguage),
      .chunkBudgetChars = kChunkBudgetChars,
      .overlapUtterances = kOverlapUtterances,
      .maxTokens = kMaxTokens,
      .temperature = kTemperature,
      .lexiconTerms = lexiconTermsProvider ? lexiconTermsProvider(meetingID) : std::vector<LexiconTerm>{},
      .effort = OpenAIChatClient::ReasoningEffort::disabled,
  };
  return SummaryEngine(std::move(client), std::move(options));
}

void SummaryStore::advancePhase(const UUID& meetingID, const SummaryEngine::Stage& stage) {
  // Progress never moves back, and reducing stays until the entry is removed.
  if (const auto* next = std::get_if<SummaryEngine::Stage::mapping>(&stage.value)) {
    const auto& map = phases.value();
    if (auto found = map.find(meetingID); found != map.end()) {
      const auto* current = std::get_if<SummaryEngine::Stage::mapping>(&found->second.value);
      if (!current || current->done > next->done) return;
    }
  }
  setEntry(phases, meetingID, stage);
}

// MARK: Generation run

DetachedTask<> SummaryStore::generate(const UUID& meetingID, std::shared_ptr<MeetingStore> meetings,
                                      Completion completion) {
  VornLog::MeetingScope bound(meetingID);
  auto endEarly = [&] {
    if (completion) completion();
    return DetachedTask<>();
  };
  // Nothing below suspends before the ids are inserted, so a second call sees this run.
  if (isGenerating(meetingID) || isGeneratingBoard(meetingID)) return endEarly();
  const std::optional<Meeting> meeting = meetings->meeting(meetingID);
  std::shared_ptr<const Transcript> transcript = meeting ? meetings->transcript(meetingID) : nullptr;
  if (!meeting || !transcript) {
    setEntry(lastErrors, meetingID, VornCoreL10n::string("Meeting or transcript not found"));
    return endEarly();
  }
  std::optional<SummaryEngine> engine = makeEngine(meetingID, meeting->language, lastErrors);
  if (!engine) {
    VornLog::summary.warning("engine.unavailable");
    return endEarly();
  }
  std::optional<std::string> sourceGeneration = meetings->activeGenerationID(meetingID);
  const bool multiChunk = engine->isMultiChunk(*transcript);
  VornLog::summary.notice("generate.start",
                          {{"provider", LogValue::tag(defaultProfile()->kind)},
                           {"multiChunk", LogValue::flag(multiChunk)},
                           {"utterances", LogValue::count(static_cast<std::int64_t>(transcript->utterances.size()))}},
                          std::nullopt, true);
  const ClockInstant start = ContinuousClock::current().now();
  insertID(generatingMeetingIDs, meetingID);
  insertID(generatingBoardIDs, meetingID);
  removeEntry(lastErrors, meetingID);
  removeEntry(boardErrors, meetingID);
  removeEntry(phases, meetingID);

  auto run = newRun(meetingID, std::move(meetings), *meeting, std::move(transcript), std::move(sourceGeneration),
                    std::move(*engine), std::move(completion));
  run->multiChunk = multiChunk;
  run->start = start;
  return DetachedTask<>([run]() mutable {
    try {
      work(*run);
    } catch (...) {
      // Only a failure of the machinery itself (memory, threads) gets here; the run still
      // ends, so its ids are not left in flight.
    }
    // The end, and with it the last references to the stores, goes to the main thread.
    SerialExecutor::main().post([run = std::move(run)] { run->store->finish(*run); });
  });
}

void SummaryStore::work(Run& run) {
  SerialExecutor& main = SerialExecutor::main();
  const SummaryEngine& engine = run.engine;
  const Transcript& transcript = *run.transcript;
  const std::string& title = run.meeting.title;

  if (!run.multiChunk) {
    // The board goes beside the document; both take as long as the slower one.
    Task<SummaryBoard> boardTask([&] {
      return VornLog::summary.interval("generate.board", [&] { return engine.generateBoard(transcript, title); });
    });
    // The board is part of the run: cancelling the run cancels it too.
    std::stop_callback cancelBoard(Cancellation::currentToken(), [&boardTask] { boardTask.cancel(); });
    std::exception_ptr documentError;
    auto result = capture(
        [&] {
          return VornLog::summary.interval("generate.doc",
                                           [&] { return engine.generateDocOutcome(transcript, title).result; });
        },
        documentError);
    callOnEvenIfCancelled(main, [&] { return run.store->applyDocument(run, std::move(result), documentError); });
    std::exception_ptr boardError;
    auto board = capture([&] { return boardTask.value(); }, boardError);
    callOnEvenIfCancelled(main, [&] { run.store->applyBoard(run, std::move(board), boardError); });
    return;
  }

  // Each stage becomes its own main-thread job, queued before the outcome of the document
  // is, so no stage lands after the run has removed the meeting's entry.
  auto onStage = [store = run.store, id = run.meetingID, &main](const SummaryEngine::Stage& stage) {
    main.post([store, id, stage] { store->advancePhase(id, stage); });
  };
  std::exception_ptr documentError;
  auto outcome = capture(
      [&] {
        return VornLog::summary.interval("generate.doc",
                                         [&] { return engine.generateDocOutcome(transcript, title, onStage); });
      },
      documentError);
  std::optional<SummaryDocResult> result;
  if (outcome) result = outcome->result;
  const bool saved =
      callOnEvenIfCancelled(main, [&] { return run.store->applyDocument(run, std::move(result), documentError); });
  if (!saved) return;  // no board without a document

  std::exception_ptr boardError;
  std::optional<SummaryBoard> board;
  if (outcome->boardDigest) {
    board = capture(
        [&] {
          return VornLog::summary.interval(
              "generate.board", [&] { return engine.generateBoard(*outcome->boardDigest, transcript, title); });
        },
        boardError);
  } else {
    boardError = std::make_exception_ptr(ProviderError(ProviderError::emptyTranscript{}));
  }
  callOnEvenIfCancelled(main, [&] { run.store->applyBoard(run, std::move(board), boardError); });
}

bool SummaryStore::applyDocument(Run& run, std::optional<SummaryDocResult> result, std::exception_ptr error) {
  VornLog::MeetingScope bound(run.meetingID);
  const UUID& id = run.meetingID;
  if (result) {
    // A document the library did not take is a failed document: the meeting must not be
    // shown as done, nor the run logged as done, while the library holds no summary.
    if (run.meetings->setDocArtifacts(result->doc, result->actionItems, id, run.sourceGeneration)) {
      run.meetings->updateState(id, MeetingState{MeetingState::done{}});
      generatingMeetingIDs.update([&](std::set<UUID>& set) { set.erase(id); });
      if (run.multiChunk) removeEntry(phases, id);
      run.savedDocument = std::move(result);
      return true;
    }
    setEntry(lastErrors, id, VornCoreL10n::string("The summary could not be saved"));
  } else {
    VornLog::summary.error("generate.doc.failed", {{"error", LogValue::error(error)}});
    setEntry(lastErrors, id, failureText(error));
  }
  generatingMeetingIDs.update([&](std::set<UUID>& set) { set.erase(id); });
  if (run.multiChunk) generatingBoardIDs.update([&](std::set<UUID>& set) { set.erase(id); });
  return false;
}

void SummaryStore::applyBoard(Run& run, std::optional<SummaryBoard> board, std::exception_ptr error) {
  VornLog::MeetingScope bound(run.meetingID);
  const UUID& id = run.meetingID;
  if (board) {
    run.boardSaved = run.meetings->setBoard(*board, id, run.sourceGeneration);
    if (!run.boardSaved) setEntry(boardErrors, id, VornCoreL10n::string("The board could not be saved"));
  } else {
    VornLog::summary.error("generate.board.failed", {{"error", LogValue::error(error)}});
    setEntry(boardErrors, id, failureText(error));
  }
  generatingBoardIDs.update([&](std::set<UUID>& set) { set.erase(id); });
}

void SummaryStore::finish(Run& run) {
  VornLog::MeetingScope bound(run.meetingID);
  const UUID& id = run.meetingID;
  // Also after a failure of the machinery: nothing of the run may stay in flight.
  if (isGenerating(id)) generatingMeetingIDs.update([&](std::set<UUID>& set) { set.erase(id); });
  if (isGeneratingBoard(id)) generatingBoardIDs.update([&](std::set<UUID>& set) { set.erase(id); });
  const LogValue seconds = LogValue::duration(ContinuousClock::current().now() - run.start);
  if (run.savedDocument) {
    // The document's save removed any older board, so this is the run's board or none.
    std::shared_ptr<const SummaryBoard> board = run.boardSaved ? run.meetings->board(id) : nullptr;
    setEntry(groundingReports, id,
             SummaryGrounding::check(run.savedDocument->doc, run.savedDocument->actionItems, board.get(),
                                     *run.transcript));
    VornLog::summary.notice(
        "generate.done",
        {{"seconds", seconds},
         {"actionItems", LogValue::count(static_cast<std::int64_t>(run.savedDocument->actionItems.size()))},
         {"board", LogValue::flag(board != nullptr)}},
        std::nullopt, true);
  } else {
    VornLog::summary.notice("generate.failed", {{"seconds", seconds}}, std::nullopt, true);
  }
  removeEntry(phases, id);
  if (run.completion) run.completion();
}

// MARK: Board rebuild

DetachedTask<> SummaryStore::regenerateBoard(const UUID& meetingID, std::shared_ptr<MeetingStore> meetings,
                                             Completion completion) {
  auto endEarly = [&] {
    if (completion) completion();
    return DetachedTask<>();
  };
  auto refuse = [&](std::string_view text) {
    setEntry(boardErrors, meetingID, VornCoreL10n::string(text));
    return endEarly();
  };
  if (isGeneratingBoard(meetingID)) return endEarly();
  const std::optional<Meeting> meeting = meetings->meeting(meetingID);
  std::shared_ptr<const Transcript> transcript = meeting ? meetings->transcript(meetingID) : nullptr;
  if (!meeting || !transcript) return refuse("Generate the summary first");
  std::optional<SummaryEngine> engine = makeEngine(meetingID, meeting->language, boardErrors);
  if (!engine) return endEarly();
  std::optional<std::string> sourceGeneration = meetings->activeGenerationID(meetingID);
  std::optional<std::string> digest;
  if (engine->isMultiChunk(*transcript)) {
    // A long meeting's board is drawn from its summary, which must be of this transcript.
    const std::shared_ptr<const SummaryDoc> doc = meetings->doc(meetingID);
    if (!doc) return refuse("Generate the summary first");
    if (meetings->isSummaryStale(meetingID)) return refuse("The transcript changed — regenerate the summary instead");
    digest = engine->boardDigest(*doc, *meetings->actionItems(meetingID), *transcript);
  }
  insertID(generatingBoardIDs, meetingID);
  removeEntry(boardErrors, meetingID);

  auto run = newRun(meetingID, std::move(meetings), *meeting, std::move(transcript), std::move(sourceGeneration),
                    std::move(*engine), std::move(completion));
  run->digest = std::move(digest);
  return DetachedTask<>([run]() mutable {
    std::exception_ptr error;
    auto board = capture(
        [&] {
          return run->digest ? run->engine.generateBoard(*run->digest, *run->transcript, run->meeting.title)
                             : run->engine.generateBoard(*run->transcript, run->meeting.title);
        },
        error);
    SerialExecutor::main().post([run = std::move(run), board = std::move(board), error]() mutable {
      run->store->finishBoard(*run, std::move(board), error);
    });
  });
}

void SummaryStore::finishBoard(Run& run, std::optional<SummaryBoard> board, std::exception_ptr error) {
  const UUID& id = run.meetingID;
  if (board) {
    if (!run.meetings->setBoard(*board, id, run.sourceGeneration)) {
      setEntry(boardErrors, id, VornCoreL10n::string("The board could not be saved"));
    }
  } else {
    setEntry(boardErrors, id, failureText(error));
  }
  generatingBoardIDs.update([&](std::set<UUID>& set) { set.erase(id); });
  if (const std::shared_ptr<const SummaryDoc> doc = run.meetings->doc(id)) {
    const std::shared_ptr<const SummaryBoard> stored = run.meetings->board(id);
    setEntry(groundingReports, id,
             SummaryGrounding::check(*doc, *run.meetings->actionItems(id), stored.get(), *run.transcript));
  }
  if (run.completion) run.completion();
}

}  // namespace vorn
