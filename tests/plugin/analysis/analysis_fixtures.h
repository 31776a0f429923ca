// Small in-memory clips and a scratch working directory for the analysis tests.
#ifndef TESTS_PLUGIN_ANALYSIS_FIXTURES_H
#define TESTS_PLUGIN_ANALYSIS_FIXTURES_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_clip.h"
#include "video_filter_interface.h"

namespace analysis_fixtures {

// A clip of uniform luma fields: the RMS difference of fields i and j is then
// exactly |levels[i] - levels[j]|, and a level between its neighbours' makes
// an exact mix of them.
inline PClip Levels(const std::vector<uint8_t>& levels) { return test_support::LumaLevelClip(16, 8, levels); }

// Sawtooth levels (+8, -4, +8, ...): every step is well above the repeat
// threshold and no field lies between its neighbours, so each field ends a
// film frame and the breaks are the whole numbers.
inline std::vector<uint8_t> SawtoothLevels(int count, int start = 0) {
  std::vector<uint8_t> levels;
  for (int k = 0; k < count; ++k) levels.push_back(static_cast<uint8_t>(start + 2 * k + (k % 2 != 0 ? 6 : 0)));
  return levels;
}

// Runs the test body inside a fresh empty directory and returns to the
// previous working directory afterwards, removing the scratch directory.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char previous[4096];
    if (getcwd(previous, sizeof previous) != nullptr) previous_ = previous;
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-analysis-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr || chdir(made) != 0) ADD_FAILURE() << "cannot enter a scratch directory";
    if (made != nullptr) path_ = made;
  }
  ~ScratchDirectory() {
    if (!previous_.empty() && chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot leave the scratch directory";
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

 private:
  std::string previous_;
  std::string path_;
};

inline bool FileExists(const std::string& name) { return std::ifstream(name).good(); }

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace analysis_fixtures

#endif
