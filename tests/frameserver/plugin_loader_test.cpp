/*
 * Loads small shared libraries through Plugin::Load and checks what reaches the Environment and
 * the caller. Each test builds its own Environment, loads a fixture into it, then reads the
 * function table or calls a function by name with an AVSValue array. Clips and the plug-in have to
 * be released in order: a filter made by the library goes before the Plugin, and the Plugin before
 * the Environment it registered with.
 */
#include <string>

#include <gtest/gtest.h>

#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/plugin_loader.h"
#include "support/memory_clip.h"
#include "temp_dir.h"

namespace {

using frameserver::InputError;
using frameserver::Plugin;

std::string Fixture(const std::string& name) { return std::string(MORVANE_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

// Returns the error text, or "loaded" when nothing is thrown, which matches none of the expected
// messages and so fails the caller's check. The environment sits outside the try block so that it
// can still be inspected in the handler.
std::string LoadError(const std::string& path) {
  frameserver::Environment env;
  try {
    Plugin::Load(path, env);
  } catch (const InputError& error) {
    EXPECT_TRUE(env.Functions().empty()) << "a failed load left functions behind";
    return error.what();
  }
  return "loaded";
}

TEST(PluginLoader, KeepsTheDescriptionAndTheTableInRegistrationOrder) {
  frameserver::Environment env;
  // Declared after env, so it is destroyed first: unloading takes the functions out of an
  // environment that still exists.
  const std::unique_ptr<Plugin> plugin = Plugin::Load(Fixture("fixture_plugin"), env);
  EXPECT_EQ(plugin->Description(), "Fixture plugin");
  ASSERT_EQ(plugin->Functions().size(), 3u);
  const char* names[] = {"Passthrough", "Answer", "Failure"};
  const char* params[] = {"c", "", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plugin->Functions()[i].name, names[i]);
    EXPECT_EQ(plugin->Functions()[i].params, params[i]);
  }
  EXPECT_EQ(&plugin->Env(), &env);
}

TEST(PluginLoader, InvokesFunctionsByNameAndHandsTheirClipsOver) {
  frameserver::Environment env;
  const std::unique_ptr<Plugin> plugin = Plugin::Load(Fixture("fixture_plugin"), env);
  // An empty array is the argument list for a function registered with the parameter string "".
  EXPECT_EQ(plugin->Invoke("Answer", AVSValue(nullptr, 0)).AsInt(), 42);

  const PClip source = test_support::LumaLevelClip(8, 4, {10, 20, 30});
  const AVSValue args[] = {AVSValue(source)};
  {
    const PClip made = plugin->Invoke("Passthrough", AVSValue(args, 1)).AsClip();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->GetVideoInfo().num_frames, 3);
    EXPECT_EQ(test_support::PlaneBytes(made->GetFrame(1, &env), PLANAR_Y)[0], 20);
  }  // released before the library closes
  // The filter held a third reference as its child; a count of 2 shows that it went with the block
  // above.
  EXPECT_EQ(source->RefCount(), 2);  // ours and args'

  try {
    plugin->Invoke("NoSuchFunction", AVSValue(args, 1));
    ADD_FAILURE() << "invoked";
  } catch (const InputError& error) {
    EXPECT_STREQ(error.what(), "unknown function: NoSuchFunction");
  }
}

TEST(PluginLoader, AnErrorRaisedByACreateFunctionReachesTheCallerWithItsText) {
  frameserver::Environment env;
  const std::unique_ptr<Plugin> plugin = Plugin::Load(Fixture("fixture_plugin"), env);
  const AVSValue args[] = {AVSValue(test_support::LumaLevelClip(8, 4, {1}))};
  try {
    plugin->Invoke("Failure", AVSValue(args, 1));
    ADD_FAILURE() << "no error";
  } catch (const AvisynthError& error) {
    EXPECT_STREQ(error.msg, "Failure: always fails.");
  }
}

TEST(PluginLoader, UnloadingRemovesThePluginsFunctionsFromTheEnvironment) {
  frameserver::Environment env;
  Plugin::Load(Fixture("fixture_plugin"), env).reset();
  EXPECT_TRUE(env.Functions().empty());
}

TEST(PluginLoader, FilesThatAreNotUsablePluginsGiveClearErrors) {
  fs_test::TempDir dir;
  const std::string text_file = dir.Write("notes.so", "just text");
  struct Case {
    std::string path;
    std::string message_start;
  } cases[] = {
      {dir.File("absent.so"), dir.File("absent.so") + ": cannot open plug-in: "},
      {text_file, text_file + ": cannot open plug-in: "},
      {Fixture("no_entry_plugin"), Fixture("no_entry_plugin") + ": not a plug-in (no AvisynthPluginInit2 entry)"},
      {Fixture("failing_entry_plugin"),
       Fixture("failing_entry_plugin") + ": plug-in initialisation failed: needs a newer host"},
  };
  for (const Case& c : cases) {
    const std::string message = LoadError(c.path);
    // rfind from position 0 matches only at the start, so text after the last colon, such as the
    // system's own reason, may vary.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace
