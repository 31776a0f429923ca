/*
 * Loads the plugin binary at MORVANE_PLUGIN_PATH through the frameserver's loader and checks it
 * from the host's side. One test compares the table of registered functions by position, the other
 * invokes the same functions on a synthetic clip and looks at the kind of result and the files
 * left behind. Each invocation needs its own scratch directory as the current one before the call,
 * because the report names are relative.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/plugin_loader.h"
#include "support/memory_clip.h"

namespace {

struct Row {
  std::string name;
  std::string params;
};


TEST(PluginEntry, RegistersItsFunctionsInOrderAndDescribesItself) {
  frameserver::Environment env;
  auto plugin = frameserver::Plugin::Load(MORVANE_PLUGIN_PATH, env);
  EXPECT_EQ(plugin->Description(), "Quorlish plugin");

  const std::vector<Row> expected = {
      {"WriteBreaks", "c"}, {"Quorlish", "c"}, {"Show12Breaks", "cc"}, {"ExperimentalReversalAlpha", "cc"}, {"Test", "c"},
  };
  std::vector<Row> actual;
  for (const auto& f : plugin->Functions()) actual.push_back({f.name, f.params});
  // The loop below indexes the actual rows by the expected count, so a size mismatch has to end
  // the test here.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].name, expected[i].name) << "row " << i;
    EXPECT_EQ(actual[i].params, expected[i].params) << "row " << i;
    EXPECT_NE(plugin->Functions()[i].apply, nullptr);
    EXPECT_EQ(plugin->Functions()[i].user_data, nullptr);
  }
}

}  // namespace

namespace {

// Each call runs in a fresh directory, since the reports land in the current one.
class ScratchDirectory {
 public:
  ScratchDirectory() : previous_(std::filesystem::current_path()) {
    // The process id keeps test processes running side by side apart, the counter keeps instances
    // within one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("morvane-entry-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~ScratchDirectory() {
    // Leave the directory before deleting it: the next instance starts by reading the current
    // path, which fails once that directory is gone.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path previous_, path_;
};

TEST(PluginEntry, ReportFunctionsGiveZeroAndFiltersGiveClips) {
  frameserver::Environment env;
  auto plugin = frameserver::Plugin::Load(MORVANE_PLUGIN_PATH, env);
  PClip clip = test_support::LumaLevelClip(16, 8, std::vector<uint8_t>(30, 60));
  const AVSValue one[] = {AVSValue(clip)};
  const AVSValue two[] = {AVSValue(clip), AVSValue(clip)};

  struct Case {
    const char* function;
    bool two_clips;
    bool gives_clip;
    std::vector<const char*> files;
  } cases[] = {
      {"WriteBreaks", false, false, {"breaks.txt"}},
      {"Quorlish", false, false, {"quorlish.txt", "blend log.txt"}},
      {"Test", false, false, {"test output.txt"}},
      {"Show12Breaks", true, true, {}},
      {"ExperimentalReversalAlpha", true, true, {}},
  };
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    AVSValue result = plugin->Invoke(c.function, c.two_clips ? AVSValue(two, 2) : AVSValue(one, 1));
    if (c.gives_clip) {
      EXPECT_TRUE(result.IsClip()) << c.function;
    } else {
      // A result of another type ends the test before AsInt is asked of it; the scratch destructor
      // still restores the directory.
      ASSERT_TRUE(result.IsInt()) << c.function;
      EXPECT_EQ(result.AsInt(), 0) << c.function;
    }
    for (const char* file : c.files) EXPECT_TRUE(std::filesystem::exists(file)) << c.function << ": " << file;
  }
}

}  // namespace
