/*
 * Loads the plug-in the options select and prints its path, its description and the name and
 * parameter string of each function it registered; a plug-in with no functions is reported as such
 * and still counts as success.
 */
#include <cstdio>

#include "commands.h"
#include "pipeline.h"

namespace cli {

int FunctionsCommand(const Options& options) {
  PluginSession session(options);
  const frameserver::Plugin& plugin = session.Plugin();
  std::printf("plug-in:     %s\n", session.Path().c_str());
  std::printf("description: %s\n", plugin.Description().c_str());
  if (plugin.Functions().empty()) {
    std::printf("functions:   none registered\n");
    return 0;
  }
  std::printf("functions:\n");
  for (const frameserver::RegisteredFunction& function : plugin.Functions()) {
    std::printf("  %-27s \"%s\"\n", function.name.c_str(), function.params.c_str());
  }
  return 0;
}

}  // namespace cli
