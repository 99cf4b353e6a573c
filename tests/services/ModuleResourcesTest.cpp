/*
 * Checks where the core's resource bundle is looked for, how the one found is held, and what
 * follows when there is none. The search runs through locateResourceBundle and
 * loadModuleResources, which take a fake main bundle over a temporary tree, while
 * moduleResources() is tried against the real bundle beside the test program. That function
 * answers from state shared by the whole process, so the cases that replace it or the main bundle
 * use scoped objects that undo themselves.
 */
#include "Infra/L10n/ModuleResources.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeMainBundle.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

// A program laid out as an application: the executable in App/Contents/MacOS, and a
// resource folder of its own elsewhere. Each case puts the bundle in some of the places.
struct SearchCase {
  const char* name;
  bool inResourceFolder, besideParent, besideExecutable;
  const char* expectedUnderRoot;  // null: none found
};

TEST(ModuleResources, SearchesTheThreePlacesInOrder) {
  const SearchCase cases[] = {
      {"all three", true, true, true, "res/Vorn_VornCore.bundle"},
      {"parent's Resources and beside", false, true, true, "App/Contents/Resources/Vorn_VornCore.bundle"},
      {"parent's Resources only", false, true, false, "App/Contents/Resources/Vorn_VornCore.bundle"},
      {"beside only", false, false, true, "App/Contents/MacOS/Vorn_VornCore.bundle"},
      {"nowhere", false, false, false, nullptr},
  };
  for (const SearchCase& c : cases) {
    testing::TempFolder temp;
    FakeMainBundle main;
    main.executable = temp.write("App/Contents/MacOS/vorn-mcp", "");
    // The bundle path is the executable's own folder, so the Resources folder of its parent is
    // App/Contents/Resources, distinct from res, the resource folder set next.
    main.bundle = temp.path() / "App/Contents/MacOS";
    main.resources = temp.folder("res");
    if (c.inResourceFolder) temp.write("res/Vorn_VornCore.bundle/en.json", "{}");
    if (c.besideParent) temp.write("App/Contents/Resources/Vorn_VornCore.bundle/en.json", "{}");
    if (c.besideExecutable) temp.write("App/Contents/MacOS/Vorn_VornCore.bundle/en.json", "{}");

    ResourceBundleSearch search = locateResourceBundle(main);
    if (c.expectedUnderRoot) {
      ASSERT_TRUE(search.bundle) << c.name;
      EXPECT_EQ(search.bundle->path(), temp.path() / c.expectedUnderRoot) << c.name;
    } else {
      EXPECT_FALSE(search.bundle) << c.name;
      // When nothing is found, lastTried still names the final place of the order, the one beside
      // the executable.
      EXPECT_EQ(search.lastTried, temp.path() / "App/Contents/MacOS/Vorn_VornCore.bundle") << c.name;
    }
  }
}

TEST(ModuleResources, SkipsAPlaceWhoseEntryIsNotAFolder) {
  testing::TempFolder temp;
  FakeMainBundle main = FakeMainBundle::plainExecutable(temp.write("bin/tool", ""));
  main.resources = temp.folder("res");
  // The first place holds the right name but as a regular file. The search has to go on to bin
  // rather than stop here with nothing.
  temp.write("res/Vorn_VornCore.bundle", "a file, not a bundle");
  temp.write("bin/Vorn_VornCore.bundle/zh-Hans.json", "{}");
  ResourceBundleSearch search = locateResourceBundle(main);
  ASSERT_TRUE(search.bundle);
  EXPECT_EQ(search.bundle->path(), temp.path() / "bin/Vorn_VornCore.bundle");
}

TEST(ModuleResources, APlainExecutableFindsTheBundleBesideIt) {
  // The build copies the bundle beside every program that links the core, this one too.
  std::shared_ptr<const ResourceBundle> bundle = moduleResources();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), MainBundle::system().executablePath().parent_path() / kCoreResourceBundleName);
  EXPECT_EQ(bundle->localization("zh_CN"), "zh-Hans");

  // Found once and held: a different main bundle later changes nothing.
  testing::TempFolder elsewhere;
  FakeMainBundle moved = FakeMainBundle::plainExecutable(elsewhere.write("tool", ""));
  // Declared after the fake it installs, so it is undone first, while `moved` still exists.
  ScopedMainBundle scoped(moved);
  EXPECT_EQ(moduleResources(), bundle);
}

TEST(ModuleResources, AScopedBundleTakesPrecedenceAndIsRestored) {
  testing::TempFolder temp;
  temp.write("fixture.bundle/en.json", "{}");
  // Taken before the overrides, so the last check can compare the very same pointer and not merely
  // an equal path.
  std::shared_ptr<const ResourceBundle> real = moduleResources();
  {
    ScopedModuleResources fixture(ResourceBundle::open(temp.path() / "fixture.bundle"));
    EXPECT_EQ(moduleResources()->path(), temp.path() / "fixture.bundle");
    {
      // Null is an override in its own right: moduleResources() answers null instead of falling
      // through to the outer fixture or the real bundle.
      ScopedModuleResources missing(nullptr);
      EXPECT_EQ(moduleResources(), nullptr);
    }
    EXPECT_EQ(moduleResources()->path(), temp.path() / "fixture.bundle");
  }
  EXPECT_EQ(moduleResources(), real);
}

TEST(ModuleResources, ABundleFoundNowhereIsLoggedAsAFaultAndTheProcessCarriesOn) {
  testing::TempFolder temp;
  LogConfiguration before = VornLog::configuration();
  // Starts from a copy, so settings other than the two for the file sink stay as they were.
  LogConfiguration toFile = before;
  toFile.fileSink = true;
  toFile.fileSinkDirectory = temp.folder("logs");
  VornLog::configure(toFile);

  FakeMainBundle nowhere = FakeMainBundle::plainExecutable(temp.write("bin/vorn-mcp", ""));
  // Called directly because moduleResources() holds on to the bundle it found and would not search
  // again.
  EXPECT_EQ(loadModuleResources(nowhere), nullptr);
  // The sink is closed before its file is read below.
  VornLog::closeFileSink();
  VornLog::configure(before);

  std::ifstream file(temp.path() / "logs/vorn.jsonl");
  std::stringstream lines;
  lines << file.rdbuf();
  // Matches the three fields as one run of text, so changing their order in the log line would
  // fail this check even with the same values.
  EXPECT_NE(lines.str().find(R"("level":"fault","category":"ui","event":"l10n.bundleMissing")"), std::string::npos)
      << lines.str();

  // Keys then show themselves.
  ScopedModuleResources missing(nullptr);
  EXPECT_EQ(VornCoreL10n::string("Speaker %lld", {4}), "Speaker 4");
}

}  // namespace
}  // namespace vorn
