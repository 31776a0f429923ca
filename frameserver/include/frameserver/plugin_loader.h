// Loading a plug-in shared library and calling its script functions.
#ifndef FRAMESERVER_PLUGIN_LOADER_H
#define FRAMESERVER_PLUGIN_LOADER_H

#include <memory>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "video_filter_interface.h"

namespace frameserver {

class Plugin {
 public:
  // Opens the shared library, calls its entry point (AVISYNTH_PLUGIN_INIT2_SYMBOL) with env, keeps the
  // self-description and the function table. Throws InputError: "<path>: cannot open plug-in: <reason>"
  // or "<path>: not a plug-in (no AvisynthPluginInit2 entry)". An AvisynthError
  // raised by the entry becomes "<path>: plug-in initialisation failed: <message>".
  static std::unique_ptr<Plugin> Load(const std::string& path, Environment& env);

  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& Description() const;
  const std::vector<RegisteredFunction>& Functions() const;  // registration order

  // Invokes the named function with the argument array; throws InputError("unknown function: NAME")
  // for an unknown name. An AvisynthError raised by the function reaches the caller unchanged.
  AVSValue Invoke(const std::string& name, const AVSValue& args);
  Environment& Env();

  ~Plugin();  // closes the library; the caller releases every clip the plug-in made before this

 private:
  Plugin(void* library, Environment& env);

  void* library_;
  Environment& env_;
  std::string description_;
  std::vector<RegisteredFunction> functions_;
};

}  // namespace frameserver

#endif
