/*
 * Builds a database with one meeting and fake user defaults, from which tests create lexicon
 * stores. The constructor saves the given lines and keeps their ids in order, so lines[i] belongs
 * to spec[i]. Stores made by store() share the database and the defaults, so a test can check
 * their writes with texts() and storedLog().
 */
#pragma once
// A lexicon store over an in-memory library with one meeting and a fake user defaults.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Stores/LexiconStore.hpp"
#include "database/TranscriptFixture.hpp"

namespace vorn::fixture {

struct LineSpec {
  std::string raw;
  std::optional<std::string> edit = std::nullopt;
};

struct LexiconLibrary {
  // Must stay before `meeting`, whose initialiser adds a row to it.
  AppDatabase db;
  UUID meeting;
  std::vector<UUID> lines;
  std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();

  explicit LexiconLibrary(const std::vector<LineSpec>& spec = {}, AppDatabase database = AppDatabase::inMemory())
      : db(std::move(database)), meeting(addMeeting(db)) {
    // The meeting then has no transcript and `lines` stays empty.
    if (spec.empty()) return;
    Speaker s = speaker("Li");
    Transcript t{{s}, {}};
    for (std::size_t i = 0; i < spec.size(); ++i) {
      auto at = static_cast<std::int64_t>(i) * 1000;
      t.utterances.push_back(line(s, at, at + 900, spec[i].raw));
    }
    db.saveTranscript(t, meeting);
    const Transcript saved = *db.loadTranscript(meeting);
    for (const auto& u : saved.utterances) lines.push_back(u.id);
    // Edits come after the save, because they need the ids of the stored lines.
    for (std::size_t i = 0; i < spec.size(); ++i)
      if (spec[i].edit) db.editUtterance(meeting, lines[i], *spec[i].edit);
  }

  std::unique_ptr<LexiconStore> store() const { return std::make_unique<LexiconStore>(db, defaults); }

  // Each line's display text.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    const Transcript t = *db.loadTranscript(meeting);
    for (const auto& u : t.utterances) out.push_back(u.displayText());
    return out;
  }
  // The pair log's stored bytes, or "<none>".
  std::string storedLog() const { return defaults->data(LexiconStore::pairLogKey).value_or("<none>"); }
};

}  // namespace vorn::fixture
