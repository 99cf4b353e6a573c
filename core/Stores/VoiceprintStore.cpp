#include "Stores/VoiceprintStore.hpp"

#include <algorithm>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Stores/VoiceprintStoreDetail.hpp"

namespace vorn {

using namespace detail::voiceprints;

std::shared_ptr<VoiceprintStore> VoiceprintStore::make(std::shared_ptr<SpeakerSeparationEngine> engine,
                                                       std::filesystem::path root) {
  return std::make_shared<VoiceprintStore>(Passkey(), std::move(engine), std::move(root));
}

VoiceprintStore::VoiceprintStore(Passkey, std::shared_ptr<SpeakerSeparationEngine> engine, std::filesystem::path root)
    : engine_(std::move(engine)), root_(std::move(root)), embeddingSpace_(engine_->embeddingSpace()) {
  // "voiceprints/" and "voiceprints" are one folder; moving it aside needs its name.
  if (!root_.has_filename()) root_ = root_.parent_path();
  reloadFromDisk();
  removeQuietly(scratchFolder());
}

VoiceprintStore::~VoiceprintStore() { wizardTask_.cancel(); }

// Loading and saving ----------------------------------------------------------------------

void VoiceprintStore::reloadFromDisk() {
  try {
    load();
  } catch (const std::exception& error) {
    // The file may well hold a library: the list read as empty must never replace it.
    voiceprints.set({});
    beforeSave_ = BeforeSave::noSave;
    VornLog::voiceprint.warning("library.loadFailed", {{"error", LogValue::error(error)}});
  }
}

void VoiceprintStore::load() {
  std::string bytes;
  try {
    bytes = readFile(storeFile(), kOwnFileReadLimit);
  } catch (const std::exception& error) {
    if (isTransientFileError(error)) throw;
    voiceprints.set({});
    beforeSave_ = isMissingFileError(error) ? BeforeSave::nothing : BeforeSave::setFileAside;
    return;
  }
  beforeSave_ = BeforeSave::nothing;
  const JsonDecodingOptions options{.dates = JsonDateDecoding::secondsSinceReferenceDate};
  try {
    VoiceprintStoreFile file = decodeJSON<VoiceprintStoreFile>(bytes, options);
    if (file.space == embeddingSpace_) {
      voiceprints.set(std::move(file.voiceprints));
      return;
    }
    // Embeddings of another space cannot be compared with this engine's.
    voiceprints.set({});
    moveFolderAside();
    return;
  } catch (const std::exception&) {
  }
  try {
    // The earlier layout, a bare array, had no space: its embeddings cannot be trusted.
    (void)decodeJSON<std::vector<Voiceprint>>(bytes, options);
    voiceprints.set({});
    moveFolderAside();
  } catch (const std::exception&) {
    // Damaged: empty for now, and the next save sets it aside before writing.
    voiceprints.set({});
    beforeSave_ = BeforeSave::setFileAside;
  }
}

// After a load that failed for a passing reason the list in memory says nothing of the
// library: an edit made to it would be made to the wrong list and could never be saved.
// So the edit reads the library first and applies to what is stored.
void VoiceprintStore::loadBeforeEdit() {
  if (beforeSave_ != BeforeSave::noSave) return;
  load();
  matchCardsAgain();
}

void VoiceprintStore::loadForEdit(LogStaticText edit) {
  try {
    loadBeforeEdit();
  } catch (const std::exception& error) {
    VornLog::voiceprint.warning("library.editRefused",
                                {{"edit", LogValue::literal(edit)}, {"error", LogValue::error(error)}});
    throw;
  }
}

bool VoiceprintStore::loadedForEdit(LogStaticText edit) {
  try {
    loadForEdit(edit);
    return true;
  } catch (const std::exception&) {
    // These edits have no error to give their caller: the log is where the refusal is
    // told, and the list they left as it was is what the caller sees.
    return false;
  }
}

// A library that cannot be used is set aside rather than deleted: the clips and the file
// are the only copy of people's enrolments, and an engine switched by mistake (the
// simulated one, say) must not destroy them. A failed move deletes nothing either, and
// leaves the move to the next save, which writes nothing until it has happened.
bool VoiceprintStore::moveFolderAside() {
  const std::filesystem::path aside =
      root_.parent_path() / (root_.filename().string() + ".discarded-" + UUID::random().uuidString());
  try {
    FileIO::current().rename(root_, aside);
  } catch (const std::exception&) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(root_, ec))) {
      beforeSave_ = BeforeSave::moveFolderAside;
      return false;
    }
  }
  beforeSave_ = BeforeSave::nothing;
  return true;
}

void VoiceprintStore::persist() {
  if (beforeSave_ == BeforeSave::noSave) return;
  // A library of another space still in the folder is moved first; where it will not go,
  // nothing is written and the edit lives in memory only.
  if (beforeSave_ == BeforeSave::moveFolderAside && !moveFolderAside()) return;
  try {
    FileIO::current().createDirectories(root_);
  } catch (const std::exception&) {
  }
  std::string bytes;
  try {
    bytes = encodeJSON(VoiceprintStoreFile{embeddingSpace_, voiceprints.value()},
                       {.dates = JsonDateEncoding::secondsSinceReferenceDate, .sortedKeys = true});
  } catch (const std::exception&) {
    return;  // a value JSON cannot carry: the previous file stays
  }
  try {
    if (beforeSave_ == BeforeSave::setFileAside) {
      // A file that could not be read may still hold a library (one written by a newer
      // version, one over the ceiling): it goes aside, never under the new list. When it
      // cannot be moved, nothing is written and the edit lives in memory only.
      setAsideUnreadable(storeFile());
      beforeSave_ = BeforeSave::nothing;
    }
    FileIO::current().replaceAtomically(storeFile(), bytes);
  } catch (const std::exception&) {
  }
}

// Library edits ---------------------------------------------------------------------------

std::optional<std::size_t> VoiceprintStore::indexOf(const UUID& id) const {
  const auto& list = voiceprints.value();
  auto found = std::find_if(list.begin(), list.end(), [&](const Voiceprint& v) { return v.id == id; });
  if (found == list.end()) return std::nullopt;
  return static_cast<std::size_t>(found - list.begin());
}

void VoiceprintStore::fold(std::size_t index, Voiceprint::Sample sample) {
  voiceprints.update([&](std::vector<Voiceprint>& list) {
    Voiceprint& v = list[index];
    std::optional<Embedding> centroid;
    if (v.samples) {
      std::vector<Voiceprint::Sample> extended = *v.samples;
      extended.push_back(sample);
      centroid = VoiceprintMath::centroid(extended);
      if (centroid) {
        v.samples = std::move(extended);
        v.embedding = std::move(*centroid);
      }
    }
    if (!centroid) v.embedding = VoiceprintMath::merge(v.embedding, v.sampleCount, sample.embedding, 1);
    v.sampleCount += 1;
  });
}

Voiceprint VoiceprintStore::newVoiceprint(std::string name, Voiceprint::Source source, Voiceprint::Sample sample,
                                          std::vector<std::string> clips) const {
  Voiceprint v;
  v.id = UUID::random();
  v.name = std::move(name);
  // Colours 1 to 4 in turn, in the order people join the library.
  v.colorIndex = static_cast<std::int64_t>(voiceprints.value().size() % 4) + 1;
  v.source = source;
  v.embedding = sample.embedding;
  v.sampleCount = 1;
  v.sampleClips = std::move(clips);
  v.createdAt = Date::now();
  v.samples = std::vector<Voiceprint::Sample>{std::move(sample)};
  return v;
}

void VoiceprintStore::adoptEngine(std::shared_ptr<SpeakerSeparationEngine> engine) {
  const std::string space = engine->embeddingSpace();
  engine_ = std::move(engine);
  if (space == embeddingSpace_) return;
  embeddingSpace_ = space;
  reloadFromDisk();
}

void VoiceprintStore::rename(const UUID& id, std::string_view name) {
  const std::string_view trimmed = detail::trimmed(name, detail::TrimSet::blanksAndLineBreaks);
  if (trimmed.empty() || !loadedForEdit("rename")) return;
  const auto index = indexOf(id);
  if (!index) return;
  voiceprints.update([&](std::vector<Voiceprint>& list) { list[*index].name = std::string(trimmed); });
  persist();
}

void VoiceprintStore::delete_(const UUID& id) {
  if (!loadedForEdit("delete")) return;
  const auto index = indexOf(id);
  if (!index) return;
  for (const std::string& clip : voiceprints.value()[*index].sampleClips) {
    if (auto file = sampleURL(clip)) removeQuietly(*file);
  }
  voiceprints.update([&](std::vector<Voiceprint>& list) {
    std::erase_if(list, [&](const Voiceprint& v) { return v.id == id; });
  });
  persist();
}

void VoiceprintStore::merge(const UUID& sourceID, const UUID& targetID) {
  if (!loadedForEdit("merge")) return;
  const auto sourceIndex = indexOf(sourceID);
  const auto targetIndex = indexOf(targetID);
  if (!sourceIndex || !targetIndex || *sourceIndex == *targetIndex) return;
  voiceprints.update([&](std::vector<Voiceprint>& list) {
    const Voiceprint source = list[*sourceIndex];
    Voiceprint& target = list[*targetIndex];
    std::optional<Embedding> centroid;
    if (source.samples && target.samples) {
      std::vector<Voiceprint::Sample> joined = *target.samples;
      joined.insert(joined.end(), source.samples->begin(), source.samples->end());
      centroid = VoiceprintMath::centroid(joined);
      if (centroid) {
        target.samples = std::move(joined);
        target.embedding = std::move(*centroid);
      }
    }
    if (!centroid) {
      target.samples.reset();
      target.embedding = VoiceprintMath::merge(target.embedding, target.sampleCount, source.embedding, source.sampleCount);
    }
    target.sampleCount += source.sampleCount;
    target.sampleClips.insert(target.sampleClips.end(), source.sampleClips.begin(), source.sampleClips.end());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*sourceIndex));
  });
  persist();
}

void VoiceprintStore::removeSample(const UUID& id, const UUID& sampleID) {
  if (!loadedForEdit("removeSample")) return;
  const auto index = indexOf(id);
  if (!index) return;
  const Voiceprint& v = voiceprints.value()[*index];
  if (!v.samples || v.samples->size() < 2) return;
  auto found = std::find_if(v.samples->begin(), v.samples->end(),
                            [&](const Voiceprint::Sample& s) { return s.id == sampleID; });
  if (found == v.samples->end()) return;
  const std::string clip = found->clip;
  std::vector<Voiceprint::Sample> rest = *v.samples;
  rest.erase(rest.begin() + (found - v.samples->begin()));
  auto centroid = VoiceprintMath::centroid(rest);
  if (!centroid) return;

  if (!clip.empty()) {
    if (auto file = sampleURL(clip)) removeQuietly(*file);
  }
  voiceprints.update([&](std::vector<Voiceprint>& list) {
    Voiceprint& target = list[*index];
    if (!clip.empty()) std::erase(target.sampleClips, clip);
    target.sampleCount = static_cast<std::int64_t>(rest.size());
    target.samples = std::move(rest);
    target.embedding = std::move(*centroid);
  });
  persist();
}

void VoiceprintStore::deleteAll() {
  voiceprints.set({});
  removeQuietly(root_);
  // Nothing is left for a save to write over; a folder that would not go still holds it.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(root_, ec)) && !ec) beforeSave_ = BeforeSave::nothing;
}

void VoiceprintStore::loadDemo(std::vector<Voiceprint> list) { voiceprints.set(std::move(list)); }

std::optional<std::filesystem::path> VoiceprintStore::sampleURL(std::string_view clip) const {
  if (!isPlainFileName(clip)) return std::nullopt;
  return samplesFolder() / std::string(clip);
}

// Recognition -------------------------------------------------------------------------------

void VoiceprintStore::markRecognized(const UUID& id) {
  if (!loadedForEdit("markRecognized")) return;
  const auto index = indexOf(id);
  if (!index) return;
  voiceprints.update([&](std::vector<Voiceprint>& list) { list[*index].lastRecognizedAt = Date::now(); });
  persist();
}

std::optional<VoiceprintMath::Match> VoiceprintStore::recognize(const Embedding& embedding) const {
  auto match = VoiceprintMath::bestMatch(embedding, voiceprints.value());
  if (!match || !(match->similarity >= VoiceprintMath::recognitionThreshold)) return std::nullopt;
  return match;
}

std::int64_t VoiceprintStore::durationMs(const std::filesystem::path& audio) {
  return probeDurationMs(audio).value_or(0);
}

}  // namespace vorn
