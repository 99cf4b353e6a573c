#pragma once
// The store behind the summary screens: the user's model-service profiles with their API
// keys, the default profile and the summaries' output language, and the per-meeting state
// of summary work (what is being generated, how far a long meeting has got, the last error
// texts, the grounding reports).
//
// Thread: the main thread (SerialExecutor::main()) only. Make it with SummaryStore::make();
// runs hold it strongly until they end.
//
// Settings live in the user-defaults store given at construction: "vorn.providerProfiles"
// (a data value: the JSON array of the profiles), "vorn.defaultProviderID" (the default
// profile's upper-case UUID text) and "vorn.summaryLanguage". They are read once, at
// construction. A stored profile the store cannot read (a kind it does not speak, a field
// missing) is not shown, but it is kept: every save writes it back, unchanged, after the
// readable ones. Keys live in the key store under the profile id's upper-case UUID text.
//
// Generation: generate() and regenerateBoard() do everything up to the first model
// request at once, on the main thread, so a second call for the same meeting sees the
// first and returns without effect. The requests run on a DetachedTask; every outcome,
// and every progress stage of a long meeting, is handed back to the main executor in the
// order it happened and applied there, and the completion is called there at the end.
// Dropping the returned handle neither cancels nor waits for the work; cancel() makes the
// request in flight fail, which is reported like any other failure. Nothing here throws
// out of a run: what it has to report lands in lastErrors, boardErrors and the log
// (category "summary").

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Engines/Summary/SummaryEngine.hpp"
#include "Engines/Summary/SummaryGrounding.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Models/Lexicon/LexiconEntry.hpp"
#include "Models/ProviderProfile.hpp"
#include "Platform/HTTPSession.hpp"
#include "Platform/UserDefaults.hpp"
#include "Services/KeychainStore.hpp"
#include "Stores/MeetingStore.hpp"

namespace vorn {

class SummaryStore : public std::enable_shared_from_this<SummaryStore> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static constexpr std::string_view summaryLanguageKey = "vorn.summaryLanguage";

  // The glossary of proper nouns for a meeting's prompts; called on the main thread.
  using LexiconTermsProvider = std::function<std::vector<LexiconTerm>(const UUID&)>;
  // Called on the main thread when a run or a board rebuild has ended.
  using Completion = std::function<void()>;

  // Reads the stored settings. `sessionConfiguration` is handed to the model-service
  // client of every run; none: the client's default configuration. Never fails.
  static std::shared_ptr<SummaryStore> make(std::shared_ptr<UserDefaults> defaults, KeychainStore keychain,
                                            std::optional<HTTPSessionConfiguration> sessionConfiguration = std::nullopt);
  SummaryStore(Passkey, std::shared_ptr<UserDefaults> defaults, KeychainStore keychain,
               std::optional<HTTPSessionConfiguration> sessionConfiguration);
  SummaryStore(const SummaryStore&) = delete;
  SummaryStore& operator=(const SummaryStore&) = delete;

  // Published state ------------------------------------------------------------------
  // Observe these; only the store sets them (the two settings through their setters).

  // The readable stored profiles, in the user's order; new ones are appended.
  Observable<std::vector<ProviderProfile>> profiles;
  // May name no listed profile (see defaultProfile()).
  Observable<std::optional<UUID>> defaultProfileID;
  // "ui" (Chinese for a Chinese meeting, English otherwise), "zh", "en", or any other
  // stored text, passed on as it is.
  Observable<std::string> outputLanguage{"ui"};
  // Meetings whose summary document, or board, is being generated.
  Observable<std::set<UUID>> generatingMeetingIDs;
  Observable<std::set<UUID>> generatingBoardIDs;
  // Progress of a long meeting's document; no entry when there is nothing to show.
  Observable<std::map<UUID, SummaryEngine::Stage>> phases;
  // The user-facing text of the last failed run (its set-up or its document), and of the
  // last failed board.
  Observable<std::map<UUID, std::string>> lastErrors;
  Observable<std::map<UUID, std::string>> boardErrors;
  // The latest grounding report of each meeting; never stored.
  Observable<std::map<UUID, SummaryGrounding::Report>> groundingReports;

  // Set by the host; absent: no glossary.
  LexiconTermsProvider lexiconTermsProvider;

  // Settings ---------------------------------------------------------------------------

  // Each writes its key, also when the value does not change; none removes the default.
  void setDefaultProfileID(std::optional<UUID> id);
  void setOutputLanguage(std::string language);

  // The profile with the default id, else the first profile; none when there is none.
  std::optional<ProviderProfile> defaultProfile() const;
  bool hasProvider() const { return !profiles.value().empty(); }

  // Stores the key (exactly as given), then replaces the profile with the same id in place
  // or appends it, makes it the default when there is none, and writes the list. Throws
  // KeychainStore::KeychainError when the key cannot be stored; nothing changes then.
  void saveProfile(const ProviderProfile& profile, std::string_view apiKey);
  // Deletes the key (a failure is ignored) and every profile with the id, moves a default
  // that named it to the first remaining profile, and writes the list. Never fails.
  void removeProfile(const UUID& id);
  // The stored key; none when there is none. Throws KeychainStore::KeychainError.
  std::optional<std::string> apiKey(const UUID& id) const;

  bool isGenerating(const UUID& meetingID) const { return generatingMeetingIDs.value().contains(meetingID); }
  bool isGeneratingBoard(const UUID& meetingID) const { return generatingBoardIDs.value().contains(meetingID); }

  // Summaries ---------------------------------------------------------------------------

  // Generates, saves and checks the meeting's summary document, action items and board,
  // and marks the meeting done when the document was saved. A meeting that fits one
  // request has its board generated beside the document; a long one has its document
  // made chunk by chunk (progress in `phases`) and its board drawn from the document.
  // Returns an empty handle, having called `completion`, when the meeting already has
  // a run or board rebuild under way, or when the run cannot start (the reason in
  // lastErrors). The run holds this store and `meetings` until it ends.
  DetachedTask<> generate(const UUID& meetingID, std::shared_ptr<MeetingStore> meetings, Completion completion = {});

  // Generates and saves a new board alone: from the transcript for a meeting that fits one
  // request, else from the stored summary, which must belong to the current transcript.
  // Refreshes the grounding report when a summary is stored. Returns an empty handle,
  // having called `completion`, when the meeting's board is already being generated or
  // the rebuild cannot start (the reason in boardErrors). Logs nothing.
  DetachedTask<> regenerateBoard(const UUID& meetingID, std::shared_ptr<MeetingStore> meetings,
                                 Completion completion = {});

 private:
  friend struct SummaryStoreTesting;
  struct Run;
  using ErrorMap = Observable<std::map<UUID, std::string>>;

  std::shared_ptr<Run> newRun(const UUID& meetingID, std::shared_ptr<MeetingStore> meetings, const Meeting& meeting,
                              std::shared_ptr<const Transcript> transcript,
                              std::optional<std::string> sourceGeneration, SummaryEngine engine,
                              Completion completion);
  void loadProfiles();
  void persistProfiles();

  std::optional<SummaryEngine> makeEngine(const UUID& meetingID, TranscriptionLanguage meetingLanguage,
                                          ErrorMap& errorSink);
  std::string resolvedOutputLanguage(TranscriptionLanguage language) const;
  void advancePhase(const UUID& meetingID, const SummaryEngine::Stage& stage);

  // The steps of a run, each on the main thread.
  static void work(Run& run);
  bool applyDocument(Run& run, std::optional<SummaryDocResult> result, std::exception_ptr error);
  void applyBoard(Run& run, std::optional<SummaryBoard> board, std::exception_ptr error);
  void finish(Run& run);
  void finishBoard(Run& run, std::optional<SummaryBoard> board, std::exception_ptr error);

  std::shared_ptr<UserDefaults> defaults_;
  KeychainStore keychain_;
  std::optional<HTTPSessionConfiguration> sessionConfiguration_;
  // Stored profile elements that do not read as profiles, as compact JSON texts.
  std::vector<std::string> unreadableProfiles_;
};

}  // namespace vorn
