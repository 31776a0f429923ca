// The photographs a quality benchmark's film is made of, when the
// environment names them: MORVANE_PHOTOGRAPHS=A.y4m:B.y4m (stills, 8-bit
// 4:2:0, e.g. `ffmpeg -i photo.jpg -vf scale=1820:-2 -pix_fmt yuv420p
// photo.y4m`). Unset, the film is painted.
#ifndef BENCH_PLUGIN_CADENCE_PHOTOGRAPHS_H
#define BENCH_PLUGIN_CADENCE_PHOTOGRAPHS_H

#include <cstdlib>
#include <string>
#include <vector>

namespace cadence_bench {

inline std::vector<std::string> Photographs() {
  std::vector<std::string> paths;
  const char* list = std::getenv("MORVANE_PHOTOGRAPHS");
  if (list == nullptr) return paths;
  std::string rest = list;
  for (size_t colon; !rest.empty(); rest.erase(0, colon == std::string::npos ? rest.size() : colon + 1)) {
    colon = rest.find(':');
    const std::string path = rest.substr(0, colon);
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

// A label's suffix saying what the film was made of.
inline std::string MaterialNote() { return Photographs().empty() ? "" : " (photographs)"; }

}  // namespace cadence_bench

#endif
