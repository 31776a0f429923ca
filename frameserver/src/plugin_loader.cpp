/*
 * Loads AviSynth plug-ins from shared libraries and calls the functions they register. Load opens
 * the file, runs its entry point against the caller's Environment and keeps the entries that call
 * appended; Invoke then looks names up in that kept list. The Plugin owns the library handle but
 * only refers to the Environment, which must outlive it.
 */
#include "frameserver/plugin_loader.h"

#include <dlfcn.h>

#include "frameserver/errors.h"

namespace frameserver {

Plugin::Plugin(void* library, Environment& env) : library_(library), env_(env) {}

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, Environment& env) {
  // A path without a slash would make dlopen search the library path; the
  // caller means a file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    throw InputError(path + ": cannot open plug-in: " + (reason != nullptr ? reason : "unknown reason"));
  }
  // Owns the handle from here on, so each later throw in Load closes the library through the
  // destructor.
  std::unique_ptr<Plugin> plugin(new Plugin(library, env));
  auto entry = reinterpret_cast<AvisynthPluginInit2Func>(::dlsym(library, AVISYNTH_PLUGIN_INIT2_SYMBOL));
  if (entry == nullptr) throw InputError(path + ": not a plug-in (no AvisynthPluginInit2 entry)");

  // Registrations are appended, so whatever lies beyond this count after the entry call came from
  // this plug-in.
  const size_t known = env.Functions().size();
  const char* description = nullptr;
  try {
    description = entry(&env);
  } catch (const AvisynthError& error) {
    // A plug-in may register some functions before it fails; recording them lets the destructor
    // take them out again.
    plugin->functions_.assign(env.Functions().begin() + static_cast<ptrdiff_t>(known), env.Functions().end());
    throw InputError(path + ": plug-in initialisation failed: " + error.msg);
  }
  plugin->description_ = description != nullptr ? description : "";
  plugin->functions_.assign(env.Functions().begin() + static_cast<ptrdiff_t>(known), env.Functions().end());
  return plugin;
}

const std::string& Plugin::Description() const { return description_; }

const std::vector<RegisteredFunction>& Plugin::Functions() const { return functions_; }

AVSValue Plugin::Invoke(const std::string& name, const AVSValue& args) {
  for (const RegisteredFunction& f : functions_) {
    if (f.name == name) {
      if (f.apply == nullptr) throw InputError("function " + name + " was registered without code");
      return f.apply(args, f.user_data, &env_);
    }
  }
  throw InputError("unknown function: " + name);
}

Environment& Plugin::Env() { return env_; }

Plugin::~Plugin() {
  // Must come before dlclose: the registered entries hold pointers to code inside the library.
  env_.RemoveFunctions(functions_);
  ::dlclose(library_);
}

}  // namespace frameserver
