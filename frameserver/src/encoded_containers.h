// The containers encoded output is written in, chosen by the output's
// extension: the tool asks which paths are encoded without loading FFmpeg,
// and the encoder asks which muxer and default codec a path takes.
#ifndef FRAMESERVER_ENCODED_CONTAINERS_H
#define FRAMESERVER_ENCODED_CONTAINERS_H

#include <algorithm>
#include <cctype>
#include <string>

namespace frameserver {

struct Container {
  const char* extension;
  const char* muxer;
  const char* default_codec;
};

// MP4 has no registered FFV1 mapping, so it defaults to a codec it holds.
inline constexpr Container kContainers[] = {
    {"mkv", "matroska", "ffv1"},
    {"mp4", "mp4", "libx264"},
    {"mov", "mov", "ffv1"},
};

// The extension of path's last component, in lower case; empty when it has none.
inline std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

inline const Container* ContainerFor(const std::string& path) {
  const std::string extension = Extension(path);
  for (const Container& container : kContainers) {
    if (extension == container.extension) return &container;
  }
  return nullptr;
}

}  // namespace frameserver

#endif
