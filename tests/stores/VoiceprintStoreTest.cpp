/*
 * Drives a voiceprint store against real files in a temporary folder and compares its in-memory
 * list with the bytes, folders and log lines it leaves there. Most tests put a `store.json` in
 * place or hand the store a list with `loadDemo`, then make an edit such as `rename`, which is
 * what triggers a save. File errors are injected through a scoped `FaultyFileIO`, and the same
 * store is often used again after the scope ends to show that it recovers. One test stands apart
 * and checks the arithmetic on time spans.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "Platform/Fake/FaultyFileIO.hpp"
#include "Stores/VoiceprintStoreDetail.hpp"
#include "stores/VoiceprintStoreFixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing::basis;
using testing::makeVoiceprint;
using testing::readFile;
using testing::writeFile;

// Adds two searches to the fixture, one for each way a library is kept when the store can't use
// it: the whole folder moved to a sibling name, or just `store.json` renamed inside the folder.
// Tests tell the two outcomes apart by which search finds something.
class VoiceprintLibrary : public testing::VoiceprintStoreTest {
 protected:
  // The folders beside `root` that a discarded library was moved to.
  std::vector<fs::path> discarded() const {
    std::vector<fs::path> found;
    for (const auto& name : filesIn(temp.path())) {
      // The whole name has to match, so the live `voiceprints` folder and the log folder are not
      // counted. The suffix is a UUID in upper case.
      if (std::regex_match(name, std::regex(R"(voiceprints\.discarded-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})")))
        found.push_back(temp / name);
    }
    return found;
  }

  // The damaged library files moved aside in `root` by a save.
  std::vector<fs::path> unreadableStoreFiles() const {
    std::vector<fs::path> found;
    for (const auto& name : filesIn(root)) {
      if (std::regex_match(name, std::regex(R"(store\.json\.unreadable-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12})")))
        found.push_back(root / name);
    }
    return found;
  }
};

// An entry as the store writes it: compact, keys in sorted order, and no `samples` or
// `lastRecognizedAt` key because those values are absent. One test compares saved bytes with this
// text, so its key order and number formatting matter.
constexpr const char* kAnna =
    R"({"colorIndex":2,"createdAt":700000000.5,"embedding":[0.6,0.8],"id":"AAAA0001-0000-4000-8000-000000000001",)"
    R"("name":"Anna","sampleClips":["A.wav"],"sampleCount":3,"source":"reading"})";

// Separates two kinds of library that load as empty. A well-formed one of another space or layout
// has its folder moved away during the load, clips included. One that can't be decoded stays where
// it is until a save needs its place.
TEST_F(VoiceprintLibrary, LoadsOnlyItsOwnSpaceAndSetsOtherLibrariesAside) {
  // `loaded` is the number of voiceprints expected in memory, and `setAside` says whether the load
  // itself moves the folder.
  struct Row {
    const char* name;
    std::string file;
    std::size_t loaded;
    bool setAside;
  };
  const std::string anna = kAnna;
  const std::vector<Row> rows = {
      {"this space", R"({"space":"scripted-space","voiceprints":[)" + anna + "]}", 1, false},
      {"another space", R"({"space":"mock-basis","voiceprints":[)" + anna + "]}", 0, true},
      {"the bare array of the earlier layout", "[" + anna + "]", 0, true},
      {"a missing key", R"({"space":"scripted-space","voiceprints":[{"id":"AAAA0001-0000-4000-8000-000000000001"}]})", 0,
       false},
      {"an unknown source",
       R"({"space":"scripted-space","voiceprints":[)" + std::regex_replace(anna, std::regex("reading"), "dreamt") + "]}",
       0, false},
      {"not JSON", "{\"space\":", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share one temporary folder, so the live folder and earlier discards go first; otherwise
    // the count of one discarded folder would include those of previous rows.
    fs::remove_all(root);
    for (const auto& old : discarded()) fs::remove_all(old);
    writeFile(root / "store.json", row.file);
    writeFile(root / "samples" / "A.wav", "clip");
    writeFile(root / "scratch" / "enroll-1.wav", "left over");

    auto store = makeStore();
    EXPECT_EQ(store->voiceprints.value().size(), row.loaded);
    EXPECT_FALSE(fs::exists(root / "scratch"));
    if (row.setAside) {
      EXPECT_FALSE(fs::exists(root));
      ASSERT_EQ(discarded().size(), 1u);
      EXPECT_EQ(readFile(discarded()[0] / "store.json"), row.file);
      EXPECT_EQ(readFile(discarded()[0] / "samples" / "A.wav"), "clip");
    } else {
      EXPECT_TRUE(discarded().empty());
      EXPECT_EQ(storeBytes(), row.file);
      EXPECT_EQ(readFile(root / "samples" / "A.wav"), "clip");
    }
    if (row.loaded == 0) {
      // The next change writes the library of this space; a file that could not be read
      // is moved aside first, never written over.
      store->loadDemo({makeVoiceprint("Demo", basis(1))});
      // `loadDemo` changes memory alone, so the rename is needed to make the store write.
      store->rename(store->voiceprints.value()[0].id, "Demo two");
      EXPECT_EQ(storeJSON()["space"], "scripted-space");
      EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Demo two");
      const std::vector<fs::path> aside = unreadableStoreFiles();
      if (row.setAside) {
        EXPECT_TRUE(aside.empty());
      } else {
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFile(aside[0]), row.file);
        // By now `store.json` is the store's own file, so a second save has nothing to move and
        // the count stays at one.
        store->rename(store->voiceprints.value()[0].id, "Demo three");
        EXPECT_EQ(unreadableStoreFiles().size(), 1u) << "only the first save sets a file aside";
      }
    }
  }
}

// Covers a library of another space whose folder can't be renamed, at load and again at the first
// save. Until the move succeeds the store works from memory, because writing would destroy the
// other library.
TEST_F(VoiceprintLibrary, AFolderThatCannotBeMovedAsideIsNeitherDeletedNorWrittenOver) {
  const std::string other = std::string(R"({"space":"mock-basis","voiceprints":[)") + kAnna + "]}";
  writeFile(root / "store.json", other);
  writeFile(root / "samples" / "A.wav", "clip");
  std::shared_ptr<VoiceprintStore> store;
  {
    FaultyFileIO io;
    io.failRenameAt = 1;
    // Without this just the first rename would fail, and the retry made by the save would succeed
    // inside the scope.
    io.failingFromThenOn = true;
    io.error = EBUSY;
    ScopedFileIO scoped(io);
    store = makeStore();
    EXPECT_TRUE(store->voiceprints.value().empty());
    EXPECT_EQ(readFile(root / "samples" / "A.wav"), "clip");
    EXPECT_TRUE(discarded().empty());

    // An edit while the folder stays is kept in memory; the other library stays whole.
    store->loadDemo({makeVoiceprint("New", basis(0))});
    store->rename(store->voiceprints.value()[0].id, "In memory");
    // The load accounts for one rename and the save for the other. A third would mean the save
    // went on to put a new file in place.
    EXPECT_EQ(io.renames(), 2) << "the save tried the move again, and wrote nothing after it failed";
    EXPECT_EQ(storeBytes(), other);
    EXPECT_TRUE(unreadableStoreFiles().empty());
  }
  // Once the folder moves, the save writes.
  store->rename(store->voiceprints.value()[0].id, "Saved");
  ASSERT_EQ(discarded().size(), 1u);
  EXPECT_EQ(readFile(discarded()[0] / "store.json"), other);
  EXPECT_EQ(readFile(discarded()[0] / "samples" / "A.wav"), "clip");
  EXPECT_EQ(storeJSON()["space"], "scripted-space");
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Saved");
}

// An error such as too many open files says nothing about the content, so the file is treated as
// good but unknown: it is neither moved aside nor replaced, even though later reads would succeed.
// The price is that edits made in this store stay in memory.
TEST_F(VoiceprintLibrary, APassingReadErrorSetsNothingAsideAndSavesNothing) {
  const std::string library = std::string(R"({"space":"scripted-space","voiceprints":[)") + kAnna + "]}";
  for (int error : {EMFILE, ENOMEM, EIO}) {
    writeFile(root / "store.json", library);
    auto store = makeStoreWithFailedLoad(error);
    EXPECT_TRUE(store->voiceprints.value().empty());
    store->loadDemo({makeVoiceprint("New", basis(0))});
    store->rename(store->voiceprints.value()[0].id, "Not saved");
    EXPECT_EQ(storeBytes(), library) << "the library it could not read is not replaced";
    EXPECT_TRUE(unreadableStoreFiles().empty());
    EXPECT_TRUE(discarded().empty());
    // The next load reads it whole.
    EXPECT_EQ(makeStore()->voiceprints.value().size(), 1u);
  }
  // One line for each of the three errors. The log outlives the loop's stores, and the clean
  // reloads add nothing to it.
  EXPECT_EQ(logged("library.loadFailed").size(), 3u);
}

// What decides is the name of the space, not the engine object: a new engine with the same space
// keeps the list, while one with another space empties it and moves the folder away at once,
// without waiting for a save.
TEST_F(VoiceprintLibrary, AnEngineOfAnotherSpaceSetsTheLibraryAside) {
  writeFile(root / "store.json", std::string(R"({"space":"scripted-space","voiceprints":[)") + kAnna + "]}");
  auto store = makeStore();
  store->adoptEngine(std::make_shared<testing::ScriptedSpeakerEngine>("scripted-space"));
  EXPECT_EQ(store->voiceprints.value().size(), 1u);
  EXPECT_TRUE(discarded().empty());

  store->adoptEngine(std::make_shared<testing::ScriptedSpeakerEngine>("mock-basis"));
  EXPECT_TRUE(store->voiceprints.value().empty());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(discarded().size(), 1u);
}

TEST_F(VoiceprintLibrary, WritesCompactSortedKeysAndLeavesAbsentValuesOut) {
  // Dropping the last character of `kAnna` removes its closing brace, so that a null and an
  // unknown key can be added to the entry. The outer keys are also in the wrong order, so the save
  // has to sort them as well as drop both additions.
  writeFile(root / "store.json",
            std::string(R"({"voiceprints":[)") + std::string(kAnna).substr(0, std::string(kAnna).size() - 1) +
                R"(,"lastRecognizedAt":null,"future":{"x":1}}],"space":"scripted-space"})");
  auto store = makeStore();
  ASSERT_EQ(store->voiceprints.value().size(), 1u);
  store->rename(store->voiceprints.value()[0].id, "  Anna B\n");
  // The quotes in the pattern restrict the replacement to the value of `name`. The rest must come
  // back byte for byte, including the fraction in 700000000.5.
  EXPECT_EQ(storeBytes(), std::string(R"({"space":"scripted-space","voiceprints":[)") +
                              std::regex_replace(kAnna, std::regex("\"Anna\""), "\"Anna B\"") + "]}");
}

TEST_F(VoiceprintLibrary, RenameTrimsAndRefusesABlankName) {
  auto store = makeStore();
  store->loadDemo({makeVoiceprint("Anna", basis(0))});
  const UUID id = store->voiceprints.value()[0].id;
  store->rename(id, " \t\n ");
  store->rename(UUID::random(), "Nobody");
  // A missing file proves that neither refused rename saved, since `loadDemo` doesn't write one
  // either.
  EXPECT_FALSE(fs::exists(root / "store.json"));
  EXPECT_EQ(store->voiceprints.value()[0].name, "Anna");
  store->rename(id, "\n Anna Lee \t");
  EXPECT_EQ(store->voiceprints.value()[0].name, "Anna Lee");
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Anna Lee");
}

// `merge` takes the source first and the target second. The target keeps its id, name and place in
// the list, and the source disappears.
TEST_F(VoiceprintLibrary, MergeJoinsSamplesOrFallsBackToTheWeightedEmbedding) {
  auto store = makeStore();
  Voiceprint target = makeVoiceprint("Target", basis(0));
  Voiceprint source = makeVoiceprint("Source", basis(1));
  source.sampleClips = {"S.wav"};
  target.sampleClips = {"T.wav"};
  source.sampleCount = 2;
  Voiceprint bare = makeVoiceprint("Bare", basis(1), false);
  store->loadDemo({target, source, bare});

  store->merge(target.id, target.id);
  // An unknown source is ignored, as is merging a voiceprint into itself, which would otherwise
  // risk removing the person.
  store->merge(UUID::random(), target.id);
  EXPECT_EQ(store->voiceprints.value().size(), 3u);

  store->merge(source.id, target.id);
  ASSERT_EQ(store->voiceprints.value().size(), 2u);
  const Voiceprint merged = store->voiceprints.value()[0];
  EXPECT_EQ(merged.id, target.id);
  EXPECT_EQ(merged.name, "Target");
  ASSERT_TRUE(merged.samples);
  ASSERT_EQ(merged.samples->size(), 2u);
  EXPECT_EQ((*merged.samples)[1], (*source.samples)[0]);
  // The counts are added, 1 + 2, and not taken from the length of the list, which is 2.
  EXPECT_EQ(merged.sampleCount, 3);
  EXPECT_EQ(merged.sampleClips, (std::vector<std::string>{"T.wav", "S.wav"}));
  // With samples on both sides the embedding is the normalised mean of the samples, (0.5, 0.5)
  // scaled to about (0.707, 0.707). Weighting by the counts 1 : 2 would give about (0.447, 0.894)
  // instead.
  EXPECT_NEAR(merged.embedding[0], std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(merged.embedding[1], std::sqrt(0.5f), 1e-6);

  // Only the target has samples: it keeps the weighted mean (3 : 1) and no sample list.
  store->merge(bare.id, target.id);
  const Voiceprint weighted = store->voiceprints.value()[0];
  EXPECT_FALSE(weighted.samples);
  EXPECT_EQ(weighted.sampleCount, 4);
  // The mean is about (0.530, 0.780) with length 0.943, so scaling to unit length gives about
  // (0.562, 0.827).
  const float x = 3 * std::sqrt(0.5f) / 4, y = (3 * std::sqrt(0.5f) + 1) / 4, norm = std::sqrt(x * x + y * y);
  EXPECT_NEAR(weighted.embedding[0], x / norm, 1e-6);
  EXPECT_NEAR(weighted.embedding[1], y / norm, 1e-6);
  EXPECT_EQ(storeJSON()["voiceprints"].size(), 1u);
}

// A voiceprint keeps at least one sample, so that its embedding can still be computed. Removing
// one that may go also updates the count, the clip names, the clip file and the embedding.
TEST_F(VoiceprintLibrary, RemoveSampleNeverTakesTheLast) {
  auto store = makeStore();
  Voiceprint three = makeVoiceprint("Three", basis(0));
  for (int k : {1, 2}) {
    three.samples->push_back(Voiceprint::Sample{UUID::random(), Voiceprint::Source::meeting,
                                                "C" + std::to_string(k) + ".wav", basis(k), Date{}, 5000, ""});
    three.sampleClips.push_back("C" + std::to_string(k) + ".wav");
  }
  // C1.wav is listed twice on purpose: removing its sample has to drop both mentions, or the list
  // would name a deleted file.
  three.sampleClips.push_back("C1.wav");
  three.sampleCount = 3;
  Voiceprint one = makeVoiceprint("One", basis(0));
  Voiceprint bare = makeVoiceprint("Bare", basis(0), false);
  store->loadDemo({three, one, bare});
  writeFile(root / "samples" / "C1.wav", "clip");
  writeFile(root / "samples" / "C2.wav", "clip");

  store->removeSample(one.id, (*one.samples)[0].id);
  store->removeSample(bare.id, UUID::random());
  store->removeSample(three.id, UUID::random());
  // The last sample, a voiceprint without samples and an unknown sample id are all refused without
  // a save.
  EXPECT_FALSE(fs::exists(root / "store.json"));

  store->removeSample(three.id, (*three.samples)[1].id);
  const Voiceprint& left = store->voiceprints.value()[0];
  ASSERT_EQ(left.samples->size(), 2u);
  EXPECT_EQ(left.sampleCount, 2);
  EXPECT_EQ(left.sampleClips, (std::vector<std::string>{"C2.wav"}));
  EXPECT_EQ(filesIn(root / "samples"), (std::vector<std::string>{"C2.wav"}));
  // The samples left point along axes 0 and 2, so their normalised mean has about 0.707 on each.
  EXPECT_NEAR(left.embedding[0], std::sqrt(0.5f), 1e-6);
  EXPECT_NEAR(left.embedding[2], std::sqrt(0.5f), 1e-6);
}

// Clip names come from the library file and are used to build paths that get deleted, so a name
// counts only if it is a plain file name inside `samples`.
TEST_F(VoiceprintLibrary, ClipNamesNeverReachOutsideTheSamples) {
  writeFile(temp / "outside.wav", "precious");
  writeFile(root / "x", "precious too");
  writeFile(root / "samples" / "own.wav", "clip");
  Voiceprint hostile = makeVoiceprint("Hostile", basis(0));
  // Seen from `samples`, `../../outside.wav` leads to the file written above in the temporary
  // folder, and the absolute path names that same file. `own.wav` is the one entry that may be
  // deleted.
  hostile.sampleClips = {"../outside.wav", "../../outside.wav", (temp / "outside.wav").string(), "..", ".", "", "own.wav"};
  hostile.samples->push_back(
      Voiceprint::Sample{UUID::random(), Voiceprint::Source::meeting, "../x", basis(1), Date{}, 5000, ""});
  hostile.sampleCount = 2;
  writeLibrary({hostile});

  auto store = makeStore();
  ASSERT_EQ(store->voiceprints.value().size(), 1u);
  for (const char* name : {"../x", "/etc/passwd", "..", ".", "", "a/b.wav"}) {
    EXPECT_FALSE(store->sampleURL(name)) << name;
  }
  EXPECT_EQ(store->sampleURL("own.wav"), root / "samples" / "own.wav");

  // This sample's clip is `../x`, which would resolve to `x` in the store's folder. The sample may
  // go, but that file has to stay.
  store->removeSample(hostile.id, (*hostile.samples)[1].id);
  EXPECT_EQ(readFile(root / "x"), "precious too");
  store->delete_(hostile.id);
  EXPECT_TRUE(store->voiceprints.value().empty());
  EXPECT_EQ(readFile(temp / "outside.wav"), "precious");
  EXPECT_EQ(readFile(root / "x"), "precious too");
  EXPECT_TRUE(filesIn(root / "samples").empty());
}

TEST_F(VoiceprintLibrary, AFailedSaveKeepsTheOldFileAndTheNextSaveWritesTheChange) {
  auto store = makeStore();
  store->loadDemo({makeVoiceprint("Anna", basis(0))});
  const UUID id = store->voiceprints.value()[0].id;
  // Renaming to the same name still saves, which gives the test a file to compare with.
  store->rename(id, "Anna");
  const std::string before = storeBytes();
  {
    FaultyFileIO io;
    io.failRenameAt = 1;
    ScopedFileIO scoped(io);
    store->rename(id, "Anna Lee");
    // The single rename is the one that puts the new file in place. As it fails, the old content
    // survives and the temporary file has to be cleaned up.
    EXPECT_EQ(io.renames(), 1);
  }
  EXPECT_EQ(storeBytes(), before);
  EXPECT_EQ(filesIn(root), (std::vector<std::string>{"store.json"}));  // no temporary left
  EXPECT_EQ(store->voiceprints.value()[0].name, "Anna Lee");
  // A different kind of change is used here to show that a save writes the whole list, and so
  // carries the earlier unsaved name with it.
  store->markRecognized(id);
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Anna Lee");
  EXPECT_TRUE(storeJSON()["voiceprints"][0].contains("lastRecognizedAt"));
}

TEST_F(VoiceprintLibrary, ALibraryOfTwentyMegabytesRoundTripsWhole) {
  // Samples pile up with every calibration and enrolment: 60 people with 160 samples of a
  // 192-value embedding each is over 20 MB, past any small cap a reader might have had.
  std::vector<Voiceprint> people;
  for (int i = 0; i < 60; ++i) {
    Embedding embedding(192);
    // Values differ across people and positions and need many digits, which makes the file large
    // and lets the equality checks below catch any rounding in the round trip.
    for (std::size_t k = 0; k < embedding.size(); ++k) embedding[k] = 0.123456f + static_cast<float>(i * 192 + k) * 1e-7f;
    Voiceprint v = makeVoiceprint("Person " + std::to_string(i), embedding);
    // `makeVoiceprint` has already added one sample, so starting at 1 brings the total to 160.
    // Each copy then gets its own id.
    for (int n = 1; n < 160; ++n) v.samples->push_back((*v.samples)[0]), v.samples->back().id = UUID::random();
    v.sampleCount = 160;
    people.push_back(std::move(v));
  }
  {
    auto store = makeStore();
    store->loadDemo(people);
    store->rename(people[0].id, "Person 0");
  }
  // Guards the test itself: 60 × 160 × 192 is 1,843,200 sample values, which at about 11 bytes
  // each passes the limit.
  ASSERT_GT(fs::file_size(root / "store.json"), 20'000'000u);
  EXPECT_EQ(VoiceprintStoreFile::load(root / "store.json", "scripted-space"), people) << "as the server reads it";

  auto store = makeStore();
  EXPECT_EQ(store->voiceprints.value(), people);
  // Had the load dropped people, this save would make the loss permanent; reading the file again
  // shows that it did not.
  store->rename(people[59].id, "Last");
  people[59].name = "Last";
  EXPECT_EQ(makeStore()->voiceprints.value(), people) << "a save after the load kept every voiceprint";
  EXPECT_TRUE(unreadableStoreFiles().empty());
}

TEST_F(VoiceprintLibrary, AnUnreadableLibraryIsSetAsideByTheFirstSaveNeverWrittenOver) {
  // Not a regular file, not readable, or not a library: the next save moves it aside.
  const std::string library = std::string(R"({"space":"scripted-space","voiceprints":[)") + kAnna + "]}";
  // Leaving out the final brace makes the text invalid JSON although the entry in it is complete.
  writeFile(root / "store.json", library.substr(0, library.size() - 1));  // cut short
  auto store = makeStore();
  EXPECT_TRUE(store->voiceprints.value().empty());
  EXPECT_EQ(storeBytes(), library.substr(0, library.size() - 1)) << "loading writes nothing";
  store->loadDemo({makeVoiceprint("New", basis(0))});
  store->rename(store->voiceprints.value()[0].id, "Newer");
  const std::vector<fs::path> aside = unreadableStoreFiles();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), library.substr(0, library.size() - 1));
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Newer");
  // Checked before the cases below, which write to the same log.
  EXPECT_EQ(logged("file.setAsideUnreadable").size(), 1u);

  // A folder in the file's place goes aside whole.
  fs::remove_all(root);
  // Makes `store.json` a folder with a file in it, so opening it as a library can't work.
  writeFile(root / "store.json" / "inside", "kept");
  store = makeStore();
  store->loadDemo({makeVoiceprint("New", basis(0))});
  store->rename(store->voiceprints.value()[0].id, "Newer");
  ASSERT_EQ(unreadableStoreFiles().size(), 1u);
  EXPECT_EQ(readFile(unreadableStoreFiles()[0] / "inside"), "kept");
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Newer");

  // A file that cannot be moved aside is not written over: the edit stays in memory and
  // the next save tries again.
  fs::remove_all(root);
  writeFile(root / "store.json", "damaged");
  store = makeStore();
  store->loadDemo({makeVoiceprint("New", basis(0))});
  {
    FaultyFileIO io;
    io.failRenameAt = 1;
    ScopedFileIO scoped(io);
    store->rename(store->voiceprints.value()[0].id, "In memory");
    // The one attempt is the failed move. A second rename would have replaced the damaged file.
    EXPECT_EQ(io.renames(), 1);
  }
  EXPECT_EQ(storeBytes(), "damaged");
  EXPECT_TRUE(unreadableStoreFiles().empty());
  store->rename(store->voiceprints.value()[0].id, "Saved");
  ASSERT_EQ(unreadableStoreFiles().size(), 1u);
  EXPECT_EQ(readFile(unreadableStoreFiles()[0]), "damaged");
  EXPECT_EQ(storeJSON()["voiceprints"][0]["name"], "Saved");
}

// Totals saturate at the largest 64-bit value instead of wrapping, and a span that ends before it
// starts adds zero and takes nothing away from the others. In the second row that gives 0 + 10 =
// 10, not -990.
TEST(VoiceprintSpans, TotalsNeverOverflow) {
  struct Span {
    std::int64_t startMs, endMs;
  };
  const struct {
    const char* name;
    std::vector<Span> spans;
    std::int64_t total;
  } rows[] = {
      {"ordinary", {{0, 1000}, {2000, 2500}}, 1500},
      {"reversed counts nothing", {{2000, 1000}, {0, 10}}, 10},
      {"a difference past 64 bits is the largest", {{INT64_MIN, INT64_MAX}}, INT64_MAX},
      {"a reversed span at the extremes", {{INT64_MAX, INT64_MIN}}, 0},
      {"a sum past 64 bits stops at the largest", {{0, INT64_MAX}, {0, INT64_MAX}, {0, 1}}, INT64_MAX},
  };
  for (const auto& row : rows) EXPECT_EQ(detail::voiceprints::totalMs(row.spans), row.total) << row.name;
}

// A thread loads the file over and over while the store saves it 60 times. Each load must give 40
// people, since renames change no count; a missing, cut-off or half-written file would show up as
// a failure.
TEST_F(VoiceprintLibrary, AReaderNeverSeesAPartialFile) {
  auto store = makeStore();
  std::vector<Voiceprint> people;
  for (int i = 0; i < 40; ++i) people.push_back(makeVoiceprint("Person " + std::to_string(i), Embedding(192, 0.05f)));
  store->loadDemo(people);
  // Puts a complete file on disk before the reader starts, so that an early read doesn't fail for
  // want of one.
  store->rename(people[0].id, "First");

  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, failures = 0;
  std::thread reader([&] {
    // At least 20 reads take place even if the renames finish before the thread gets going.
    while (!done.load() || reads.load() < 20) {
      auto list = VoiceprintStoreFile::load(root / "store.json", "scripted-space");
      if (!list || list->size() != 40) failures.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 60; ++i) store->rename(people[static_cast<std::size_t>(i % 40)].id, "Name " + std::to_string(i));
  done = true;
  // The join comes before the check so that the last read is counted and the captured locals
  // outlive the thread.
  reader.join();
  EXPECT_EQ(failures.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(VoiceprintLibrary, DeleteAllRemovesTheFolderAndDemoDataIsWrittenByTheNextSave) {
  auto store = makeStore();
  store->loadDemo({makeVoiceprint("Demo A", basis(0)), makeVoiceprint("Demo B", basis(1))});
  EXPECT_FALSE(fs::exists(root));
  // Renaming one person writes both, because a save covers the full list and not just the entry
  // that changed.
  store->rename(store->voiceprints.value()[1].id, "Demo Bee");
  EXPECT_EQ(storeJSON()["voiceprints"].size(), 2u);
  // An extra clip that no voiceprint mentions must go too, as `deleteAll` removes the folder
  // itself.
  writeFile(root / "samples" / "A.wav", "clip");

  store->deleteAll();
  EXPECT_TRUE(store->voiceprints.value().empty());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(makeStore()->voiceprints.value().empty());
}

// A missing file and a folder both give 0 rather than an error. The recordings have a whole number
// of samples, for example 1234 ms × 16 = 19,744, so the result can be compared exactly.
TEST_F(VoiceprintLibrary, DurationIsTheWholeFileInMilliseconds) {
  EXPECT_EQ(VoiceprintStore::durationMs(temp / "missing.wav"), 0);
  EXPECT_EQ(VoiceprintStore::durationMs(temp.folder("a folder")), 0);
  for (int rate : {8000, 44100}) {
    EXPECT_EQ(VoiceprintStore::durationMs(recording("long.wav", 90000, rate)), 90000) << rate;
  }
  EXPECT_EQ(VoiceprintStore::durationMs(recording("short.wav", 1234)), 1234);
}

}  // namespace
}  // namespace vorn
