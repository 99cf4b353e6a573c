// The speaker-enrolment wizard. A run separates the recording and cuts the example clips
// on a thread of its own, and hands every change of `wizard` to the main thread as a
// posted job. Each run carries the number it was started with; a job of a run that is no
// longer current does nothing, so a replaced or cancelled run can neither publish its
// cards nor overwrite a newer phase with its progress.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Platform/FileIO.hpp"
#include "Stores/VoiceprintStore.hpp"
#include "Stores/VoiceprintStoreDetail.hpp"

namespace vorn {

using namespace detail::voiceprints;

namespace {

constexpr std::size_t kClipsPerSpeaker = 3;
// The share of the overall progress that separation covers, and where building the cards
// stands.
constexpr double kSeparationShare = 0.8;
constexpr double kBuildingProgress = 0.85;

template <class Phase>
const Phase* phaseAs(const WizardPhase& phase) {
  return std::get_if<Phase>(&phase);
}

// Holds the runs' clipping turn for its lifetime; owns() is false when the run was
// cancelled while it waited.
template <class Runs>
class ClipTurn {
 public:
  explicit ClipTurn(Runs& runs) : runs_(runs) {
    const std::stop_token token = Cancellation::currentToken();
    Parking::Scope park([&runs, token] {
      std::lock_guard lock(runs.mutex);
      return !runs.clipping || token.stop_requested();
    });
    std::unique_lock lock(runs.mutex);
    owns_ = runs.turnFree.wait(lock, token, [&] { return !runs.clipping; });
    if (owns_) {
      park.wake();
      runs.clipping = true;
    }
  }
  ~ClipTurn() {
    if (!owns_) return;
    std::lock_guard lock(runs_.mutex);
    runs_.clipping = false;
    runs_.turnFree.notify_all();
  }
  ClipTurn(const ClipTurn&) = delete;
  ClipTurn& operator=(const ClipTurn&) = delete;
  bool owns() const { return owns_; }

 private:
  Runs& runs_;
  bool owns_ = false;
};

std::string trimmedName(const SpeakerCard& card) {
  return std::string(detail::trimmed(card.name, detail::TrimSet::blanksAndLineBreaks));
}

// Matches a card against the library as it is now, logging the match; a confident match
// names a card left blank.
void matchCard(const VoiceprintStore& store, SpeakerCard& card) {
  card.matchedID.reset();
  card.matchedName.reset();
  card.matchedSimilarity = 0;
  card.matchedTier = RecognitionTier::none;
  const auto match = store.recognize(card.embedding);
  if (!match) return;
  const RecognitionTier tier = VoiceprintMath::tier(match->similarity);
  VornLog::voiceprint.notice("match", {{"tier", LogValue::tag(tier)},
                                       {"similarity", LogValue::ratio(match->similarity)},
                                       {"speaker", card.id}});
  card.matchedID = match->voiceprint.id;
  card.matchedName = match->voiceprint.name;
  card.matchedSimilarity = match->similarity;
  card.matchedTier = tier;
  if (tier == RecognitionTier::confident && trimmedName(card).empty()) card.name = match->voiceprint.name;
}

// The name a card is saved under; empty for a card that is not saved. An embedding that
// is not finite can be neither matched nor stored.
std::string savedName(const SpeakerCard& card) {
  if (card.skip || card.embedding.empty() || !isFinite(card.embedding)) return "";
  return trimmedName(card);
}

// The position of the voiceprint a card saved under `name` folds into: the one it matched,
// when confidently or by its exact name; none for a new voiceprint.
std::optional<std::size_t> foldTarget(const SpeakerCard& card, const std::string& name,
                                      const std::vector<Voiceprint>& library) {
  if (!card.matchedID) return std::nullopt;
  if (card.matchedTier != RecognitionTier::confident && name != card.matchedName.value_or("")) return std::nullopt;
  auto found =
      std::find_if(library.begin(), library.end(), [&](const Voiceprint& v) { return v.id == *card.matchedID; });
  if (found == library.end()) return std::nullopt;
  return static_cast<std::size_t>(found - library.begin());
}

// Whether saving the cards matched again does what saving the cards the person saw would
// have done, but for a named card that now goes to the enrolled person of exactly that name
// instead of becoming a new voiceprint: anything else (a blank card now named, a person
// renamed by a card they never saw matched) waits for the person to see it.
bool savesAsShown(const WizardSession& shown, const WizardSession& matched, const std::vector<Voiceprint>& library) {
  if (shown.cards.size() != matched.cards.size()) return false;
  for (std::size_t i = 0; i < shown.cards.size(); ++i) {
    const std::string name = savedName(shown.cards[i]);
    if (savedName(matched.cards[i]) != name) return false;
    if (name.empty()) continue;
    const auto before = foldTarget(shown.cards[i], name, library);
    const auto after = foldTarget(matched.cards[i], name, library);
    if (after == before) continue;
    if (before || !after || library[*after].name != name) return false;
  }
  return true;
}

}  // namespace

void VoiceprintStore::startWizard(std::filesystem::path audio, std::optional<int> numSpeakers) {
  wizardTask_.cancel();
  const std::uint64_t run = ++wizardRuns_->current;
  wizard.set(WizardPhases::processing{0});
  wizardTask_ = DetachedTask<void>([weak = weak_from_this(), runs = wizardRuns_, run, engine = engine_,
                                    audio = std::move(audio), numSpeakers, scratch = scratchFolder()] {
    runWizard(weak, runs, run, engine, audio, numSpeakers, scratch);
  });
}

void VoiceprintStore::rerunWizard(std::optional<int> numSpeakers) {
  const auto* annotating = phaseAs<WizardPhases::annotating>(wizard.value());
  if (!annotating) return;
  startWizard(annotating->session.audioURL, numSpeakers);
}

void VoiceprintStore::cancelWizard() {
  wizardTask_.cancel();
  wizardTask_.reset();
  ++wizardRuns_->current;
  wizard.set(WizardPhases::idle{});
  removeQuietly(scratchFolder());
}

void VoiceprintStore::runWizard(std::weak_ptr<VoiceprintStore> weak, std::shared_ptr<WizardRuns> runs,
                                std::uint64_t run, std::shared_ptr<SpeakerSeparationEngine> engine,
                                std::filesystem::path audio, std::optional<int> numSpeakers,
                                std::filesystem::path scratch) {
  // Runs `change` on the store on the main thread, if the store is still there and this
  // run is still the current one when the job comes up.
  auto post = [weak, runs, run](auto change) {
    SerialExecutor::main().post([weak, runs, run, change = std::move(change)]() mutable {
      std::shared_ptr<VoiceprintStore> store = weak.lock();
      if (store && runs->current.load() == run) change(*store);
    });
  };
  auto isCurrent = [&] { return runs->current.load() == run && !Cancellation::isCancelled(); };

  if (weak.expired()) return;
  try {
    SpeakerSeparation separation = engine->separateAudio(audio, numSpeakers, [post](double fraction) {
      post([fraction](VoiceprintStore& store) {
        if (phaseAs<WizardPhases::processing>(store.wizard.value())) {
          store.wizard.set(WizardPhases::processing{fraction * kSeparationShare});
        }
      });
    });
    if (!isCurrent()) return;
    post([](VoiceprintStore& store) { store.wizard.set(WizardPhases::processing{kBuildingProgress}); });

    WizardSession session;
    session.audioURL = audio;
    session.filename = audio.filename().string();
    session.numSpeakers = numSpeakers;
    session.segments = separation.segments;
    std::int64_t lastEnd = 0;
    for (const SpeakerSegment& s : separation.segments) lastEnd = std::max(lastEnd, s.endMs);
    session.durationMs = probeDurationMs(audio).value_or(lastEnd);
    std::int64_t totalSpeech = 0;
    for (const SpeakerSegment& s : separation.segments) totalSpeech = SpanArithmetic::add(totalSpeech, SpanArithmetic::clampedLength(s.startMs, s.endMs));
    FileIO::current().createDirectories(scratch);

    for (std::size_t i = 0; i < separation.embeddings.size(); ++i) {
      SpeakerCard card;
      card.id = static_cast<std::int64_t>(i);
      card.embedding = separation.embeddings[i];
      std::vector<SpeakerSegment> own;
      for (const SpeakerSegment& s : separation.segments)
        if (s.speakerIndex == card.id) own.push_back(s);
      card.totalMs = totalMs(own);
      card.share = totalSpeech > 0 ? static_cast<double>(card.totalMs) / static_cast<double>(totalSpeech) : 0;
      std::stable_sort(own.begin(), own.end(), [](const SpeakerSegment& a, const SpeakerSegment& b) {
        return SpanArithmetic::clampedLength(a.startMs, a.endMs) > SpanArithmetic::clampedLength(b.startMs, b.endMs);
      });
      for (std::size_t k = 0; k < std::min(kClipsPerSpeaker, own.size()); ++k) {
        const std::int64_t start = own[k].startMs;
        // start + clipMs only when the segment reaches past it, so the sum stays in range.
        const std::int64_t end =
            SpanArithmetic::clampedLength(start, own[k].endMs) > clipMs ? start + clipMs : own[k].endMs;
        const std::filesystem::path clip =
            scratch / ("spk" + std::to_string(i) + "-" + std::to_string(k) + ".wav");
        const ClipTurn turn(*runs);
        if (!turn.owns() || !isCurrent()) return;
        try {
          // Only a clip this run wrote is listed: a span without audio writes none, and a
          // file of that name may be an earlier run's.
          if (AudioClipper::clip(audio, start, end, clip)) {
            card.clipURLs.push_back(clip);
            card.clipStartsMs.push_back(start);
          }
        } catch (const CancellationError&) {
          throw;
        } catch (const std::exception&) {
          // The card goes on without this clip; the next keeps its own number.
        }
      }
      session.cards.push_back(std::move(card));
    }
    post([session = std::move(session)](VoiceprintStore& store) mutable { store.publishSession(std::move(session)); });
  } catch (const CancellationError&) {
  } catch (const std::exception& error) {
    post([description = std::string(error.what())](VoiceprintStore& store) {
      store.wizard.set(
          WizardPhases::failed{VornCoreL10n::string("Couldn't analyze this recording: %@", {description})});
    });
  }
}

// Matches the cards against the library as it is now, orders them and shows them.
void VoiceprintStore::publishSession(WizardSession session) {
  for (SpeakerCard& card : session.cards) matchCard(*this, card);
  std::stable_sort(session.cards.begin(), session.cards.end(),
                   [](const SpeakerCard& a, const SpeakerCard& b) { return a.totalMs > b.totalMs; });
  // After a failed load the list in memory says nothing of the library: these matches
  // stand only until it reads.
  cardsNeedMatching_ = beforeSave_ == BeforeSave::noSave;
  wizard.set(WizardPhases::annotating{std::move(session)});
}

void VoiceprintStore::matchCardsAgain() {
  if (!cardsNeedMatching_ || beforeSave_ == BeforeSave::noSave) return;
  cardsNeedMatching_ = false;
  const auto* annotating = phaseAs<WizardPhases::annotating>(wizard.value());
  if (!annotating) return;
  // What the person typed and skipped stays; only what the library says changes.
  WizardSession session = annotating->session;
  for (SpeakerCard& card : session.cards) matchCard(*this, card);
  if (session != annotating->session) wizard.set(WizardPhases::annotating{std::move(session)});
}

void VoiceprintStore::updateCard(std::int64_t id, std::optional<std::string> name, std::optional<bool> skip) {
  const auto* annotating = phaseAs<WizardPhases::annotating>(wizard.value());
  if (!annotating) return;
  WizardSession session = annotating->session;
  auto card = std::find_if(session.cards.begin(), session.cards.end(), [&](const SpeakerCard& c) { return c.id == id; });
  if (card == session.cards.end()) return;
  if (name) card->name = std::move(*name);
  if (skip) card->skip = *skip;
  wizard.set(WizardPhases::annotating{std::move(session)});
}

std::int64_t VoiceprintStore::saveWizard() {
  const auto* annotating = phaseAs<WizardPhases::annotating>(wizard.value());
  if (!annotating) return 0;
  const WizardSession shown = annotating->session;
  // Refused, the wizard stays open with its cards, and saving can be tried again.
  if (!loadedForEdit("saveWizard")) return 0;
  // An engine adopted meanwhile may have read the library already.
  matchCardsAgain();
  const WizardSession session = std::get<WizardPhases::annotating>(wizard.value()).session;
  if (session != shown && !savesAsShown(shown, session, voiceprints.value())) return 0;
  createFoldersQuietly(samplesFolder());

  std::int64_t saved = 0;
  for (const SpeakerCard& card : session.cards) {
    const std::string name = savedName(card);
    if (name.empty()) continue;

    std::vector<std::string> clips;
    for (const std::filesystem::path& from : card.clipURLs) {
      const std::string copy = newWavName();
      try {
        FileIO::current().copy(from, samplesFolder() / copy, kPrivateFileMode);
        clips.push_back(copy);
      } catch (const std::exception&) {
      }
    }
    Voiceprint::Sample sample{.id = UUID::random(),
                              .source = Voiceprint::Source::imported,
                              .clip = clips.empty() ? "" : clips.front(),
                              .embedding = card.embedding,
                              .createdAt = Date::now(),
                              .durationMs = card.totalMs,
                              .label = ""};

    const auto target = foldTarget(card, name, voiceprints.value());
    if (target) {
      voiceprints.update([&](std::vector<Voiceprint>& list) {
        auto& v = list[*target];
        v.sampleClips.insert(v.sampleClips.end(), clips.begin(), clips.end());
      });
      fold(*target, std::move(sample));
      voiceprints.update([&](std::vector<Voiceprint>& list) {
        list[*target].name = name;
        list[*target].lastRecognizedAt = Date::now();
      });
    } else {
      Voiceprint v = newVoiceprint(name, Voiceprint::Source::imported, std::move(sample), std::move(clips));
      voiceprints.update([&](std::vector<Voiceprint>& list) { list.push_back(std::move(v)); });
    }
    ++saved;
  }
  persist();
  wizard.set(WizardPhases::idle{});
  removeQuietly(scratchFolder());
  return saved;
}

}  // namespace vorn
