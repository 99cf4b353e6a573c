// A library that could not be read for a passing reason (descriptors exhausted, an I/O
// error) when the store loaded it: every later edit reads it again first, so what the
// person does is either saved into the library as stored or refused where they can see
// it, never kept in a list that can be saved nowhere.

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "Platform/Fake/FaultyFileIO.hpp"
#include "stores/VoiceprintStoreFixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing::atSimilarity;
using testing::basis;
using testing::makeVoiceprint;
using testing::readFile;

// How a store can fail to read its library for a while.
const std::pair<const char*, int> kPassingErrors[] = {
    {"descriptors exhausted", EMFILE},
    {"system file table full", ENFILE},
    {"I/O error", EIO},
    {"interrupted", EINTR},
};

class VoiceprintLoadFailure : public testing::VoiceprintStoreTest {
 protected:
  // How a refused edit tells its caller: enrolments throw the read's error, the tasks of
  // calibration and of an imported sample fail with it, and the edits without an error to
  // give only leave the list as it was (the wizard's save returns 0); each but an
  // enrolment logs the refusal.
  enum class Refusal { thrown, failedTask, noError };

  // One edit a person can make on a library holding Anna, refused as `refusal`, logged
  // under `refusedAs`.
  struct Edit {
    const char* name;
    std::function<void(VoiceprintStore&, const UUID& anna)> run;
    // What the saved library holds after the edit.
    std::function<void(const nlohmann::json& voiceprints)> saved;
    Refusal refusal = Refusal::noError;
    const char* refusedAs = nullptr;
  };

  VoiceprintLoadFailure() {
    anna.sampleClips = {"A.wav"};
    engine->answerSeparation(SpeakerSeparation{{{0, 3000, 0}}, {basis(3)}});
  }

  std::vector<Edit> edits() {
    auto named = [](const nlohmann::json& voiceprints) {
      std::vector<std::string> names;
      for (const auto& v : voiceprints) names.push_back(v["name"]);
      return names;
    };
    return {
        {"rename", [](VoiceprintStore& s, const UUID& id) { s.rename(id, "Anna Lee"); },
         [=](const nlohmann::json& v) { EXPECT_EQ(named(v), Names{"Anna Lee"}); }, Refusal::noError, "rename"},
        {"delete", [](VoiceprintStore& s, const UUID& id) { s.delete_(id); },
         [=](const nlohmann::json& v) { EXPECT_EQ(named(v), Names{}); }, Refusal::noError, "delete"},
        {"mark recognised", [](VoiceprintStore& s, const UUID& id) { s.markRecognized(id); },
         [](const nlohmann::json& v) { EXPECT_TRUE(v[0].contains("lastRecognizedAt")); }, Refusal::noError,
         "markRecognized"},
        {"calibrate",
         [this](VoiceprintStore& s, const UUID& id) {
           finishTask(s.calibrate(id, recording("meeting.wav", 6000), {{0, 3000}}));
         },
         [](const nlohmann::json& v) { EXPECT_EQ(v[0]["sampleCount"], 2); }, Refusal::failedTask, "calibrate"},
        {"calibrate on too little speech",
         [this](VoiceprintStore& s, const UUID& id) {
           finishTask(s.calibrate(id, recording("meeting.wav", 6000), {{0, 1000}}));
         },
         [](const nlohmann::json& v) { EXPECT_TRUE(v[0].contains("lastRecognizedAt")); }, Refusal::failedTask,
         "calibrate"},
        {"append a sample",
         [this](VoiceprintStore& s, const UUID& id) { finishTask(s.appendSample(id, recording("sample.wav", 3000))); },
         [](const nlohmann::json& v) { EXPECT_EQ(v[0]["sampleClips"].size(), 2u); }, Refusal::failedTask,
         "appendSample"},
        {"enrol from a recording",
         [this](VoiceprintStore& s, const UUID&) {
           finishTask(s.register_("Ben", Voiceprint::Source::reading, recording("reading.wav", 6000)));
         },
         [=](const nlohmann::json& v) { EXPECT_EQ(named(v), (Names{"Anna", "Ben"})); }, Refusal::thrown},
        {"enrol from a meeting",
         [this](VoiceprintStore& s, const UUID&) {
           finishTask(s.registerFromMeeting("Ben", recording("meeting.wav", 6000), {{0, 6000}}));
         },
         [=](const nlohmann::json& v) { EXPECT_EQ(named(v), (Names{"Anna", "Ben"})); }, Refusal::thrown},
        {"save the wizard",
         [this](VoiceprintStore& s, const UUID&) {
           s.startWizard(recording("meeting.wav", 6000), std::nullopt);
           settle();
           s.updateCard(0, "Ben", std::nullopt);
           wizardSaved = s.saveWizard();
         },
         [=](const nlohmann::json& v) { EXPECT_EQ(named(v), (Names{"Anna", "Ben"})); }, Refusal::noError,
         "saveWizard"},
    };
  }

  using Names = std::vector<std::string>;

  static Names namesIn(const std::vector<Voiceprint>& list) {
    Names names;
    for (const Voiceprint& v : list) names.push_back(v.name);
    return names;
  }

  // Runs a task to its end and keeps the error it threw.
  template <class T>
  void finishTask(Task<T> task) {
    finish(task);
    try {
      (void)task.value();
    } catch (const std::system_error& error) {
      taskError = error.code();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "unexpected error: " << error.what();
    }
  }

  Voiceprint anna = makeVoiceprint("Anna", basis(0));
  std::optional<std::error_code> taskError;
  std::int64_t wizardSaved = -1;
};

TEST_F(VoiceprintLoadFailure, TheNextEditReadsTheLibraryAgainAndIsSaved) {
  for (const auto& [errorName, error] : kPassingErrors) {
    for (const Edit& edit : edits()) {
      SCOPED_TRACE(std::string(errorName) + ", " + edit.name);
      fs::remove_all(root);
      writeLibrary({anna});
      testing::writeFile(root / "samples" / "A.wav", "clip");
      auto store = makeStoreWithFailedLoad(error);
      ASSERT_TRUE(store->voiceprints.value().empty());

      // The descriptors are free again when the person acts on Anna, whom they know from a
      // meeting's speakers.
      taskError.reset();
      edit.run(*store, anna.id);
      EXPECT_EQ(taskError, std::nullopt);
      edit.saved(storeJSON()["voiceprints"]);
      EXPECT_EQ(store->voiceprints.value().size(), storeJSON()["voiceprints"].size()) << "memory shows what is saved";
      EXPECT_EQ(namesIn(makeStore()->voiceprints.value()), namesIn(store->voiceprints.value()))
          << "the next launch reads the same";
      if (std::string(edit.name) == "save the wizard") {
        EXPECT_EQ(wizardSaved, 1);
      }
    }
  }
}

TEST_F(VoiceprintLoadFailure, WhileTheLibraryStillCannotBeReadTheEditIsRefusedAndNothingIsWritten) {
  const std::string library = encodeJSON(VoiceprintStoreFile{"scripted-space", {anna}}, {.sortedKeys = true});
  std::size_t refusals = 0;
  for (const auto& [errorName, error] : kPassingErrors) {
    for (const Edit& edit : edits()) {
      SCOPED_TRACE(std::string(errorName) + ", " + edit.name);
      fs::remove_all(root);
      testing::writeFile(root / "store.json", library);
      testing::writeFile(root / "samples" / "A.wav", "clip");
      FaultyFileIO io;
      io.readsOf = root / "store.json";
      io.failReadAt = 1;
      io.failingFromThenOn = true;
      io.error = error;
      ScopedFileIO scoped(io);
      auto store = makeStore();

      taskError.reset();
      edit.run(*store, anna.id);
      EXPECT_GE(io.reads(), 2) << "the edit read the library again";
      EXPECT_EQ(namesIn(store->voiceprints.value()), Names{}) << "memory stays as it was";
      EXPECT_EQ(readFile(root / "store.json"), library);
      EXPECT_EQ(filesIn(root / "samples"), std::vector<std::string>{"A.wav"}) << "no clip is left behind";
      if (edit.refusal == Refusal::noError) {
        EXPECT_EQ(taskError, std::nullopt);
      } else {
        EXPECT_EQ(taskError, std::error_code(error, std::generic_category())) << "the read's own error";
      }
      if (edit.refusedAs) {
        const auto lines = logged("library.editRefused");
        const std::size_t before = std::exchange(refusals, lines.size());
        EXPECT_EQ(refusals, before + 1) << "the refusal is logged once";
        if (refusals > before) {
          EXPECT_EQ(lines.back()["edit"], edit.refusedAs);
          EXPECT_EQ(lines.back()["error"], logged("library.loadFailed").back()["error"]) << "the read's own error";
        }
      }
      if (std::string(edit.name) == "save the wizard") {
        EXPECT_EQ(wizardSaved, 0);
        EXPECT_TRUE(std::holds_alternative<WizardPhases::annotating>(store->wizard.value())) << "the cards stay";
        EXPECT_TRUE(fs::exists(root / "scratch"));
      }
    }
  }
}

// The wizard's cards were made while the library read as empty. Once it reads, each card
// is matched as if it had been read first; the save goes through when that only sends a
// card to the enrolled person of its very name, and otherwise shows the matched cards
// first and saves them at the next save.
TEST_F(VoiceprintLoadFailure, TheWizardMatchesItsCardsAgainOnceTheLibraryReads) {
  struct Row {
    const char* name;
    Embedding voice;
    std::optional<std::string> typed;
    std::int64_t firstSave;  // what the first save returns; 0 shows the matched cards
    const char* shownName;   // the card's name once matched, when it is shown
    Names saved;             // the library at the end
    std::int64_t annaSamples;
  };
  const Row rows[] = {
      {"Anna named again, a confident match", basis(0), "Anna", 1, nullptr, {"Anna"}, 2},
      {"Anna named again, a possible match", atSimilarity(0.4f), "Anna", 1, nullptr, {"Anna"}, 2},
      {"a possible match named as someone else", atSimilarity(0.4f), "Ben", 1, nullptr, {"Anna", "Ben"}, 1},
      {"Anna's voice left blank", basis(0), std::nullopt, 0, "Anna", {"Anna"}, 2},
      {"Anna's voice under another name", basis(0), "Annie", 0, "Annie", {"Annie"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    writeLibrary({anna});
    engine->answerSeparation(SpeakerSeparation{{{0, 3000, 0}}, {row.voice}});
    auto store = makeStoreWithFailedLoad(EMFILE);
    store->startWizard(recording("meeting.wav", 6000), std::nullopt);
    settle();
    ASSERT_FALSE(std::get<WizardPhases::annotating>(store->wizard.value()).session.cards.at(0).matchedID);
    if (row.typed) store->updateCard(0, *row.typed, std::nullopt);
    const std::string library = storeBytes();

    EXPECT_EQ(store->saveWizard(), row.firstSave);
    if (row.firstSave == 0) {
      if (!std::holds_alternative<WizardPhases::annotating>(store->wizard.value())) {
        ADD_FAILURE() << "the wizard closed";
        continue;
      }
      const SpeakerCard& card = std::get<WizardPhases::annotating>(store->wizard.value()).session.cards[0];
      EXPECT_EQ(card.name, row.shownName);
      EXPECT_EQ(card.matchedID, std::optional<UUID>(anna.id));
      EXPECT_EQ(card.matchedTier, RecognitionTier::confident);
      EXPECT_EQ(storeBytes(), library) << "nothing the person has not seen is saved";
      EXPECT_EQ(store->saveWizard(), 1);
    }
    EXPECT_TRUE(std::holds_alternative<WizardPhases::idle>(store->wizard.value()));
    EXPECT_EQ(namesIn(store->voiceprints.value()), row.saved);
    EXPECT_EQ(namesIn(makeStore()->voiceprints.value()), row.saved) << "as saved";
    EXPECT_EQ(store->voiceprints.value()[0].id, anna.id);
    EXPECT_EQ(store->voiceprints.value()[0].sampleCount, row.annaSamples);
  }
}

// Another edit that reads the library while the cards are open matches them again at
// once, so the person sees the matches before saving.
TEST_F(VoiceprintLoadFailure, AnEditThatReadsTheLibraryMatchesTheOpenCards) {
  writeLibrary({anna});
  engine->answerSeparation(SpeakerSeparation{{{0, 3000, 0}, {3000, 6000, 1}}, {basis(0), basis(3)}});
  auto store = makeStoreWithFailedLoad(EIO);
  store->startWizard(recording("meeting.wav", 6000), std::nullopt);
  settle();
  store->updateCard(1, "Ben", std::nullopt);

  store->markRecognized(anna.id);
  const auto& cards = std::get<WizardPhases::annotating>(store->wizard.value()).session.cards;
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].name, "Anna");
  EXPECT_EQ(cards[0].matchedID, std::optional<UUID>(anna.id));
  EXPECT_EQ(cards[1].name, "Ben") << "what the person typed stays";
  EXPECT_FALSE(cards[1].matchedID);

  EXPECT_EQ(store->saveWizard(), 2);
  EXPECT_EQ(namesIn(store->voiceprints.value()), (Names{"Anna", "Ben"}));
  EXPECT_EQ(store->voiceprints.value()[0].sampleCount, 2);
}

}  // namespace
}  // namespace vorn
