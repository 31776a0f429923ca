// Running the built morvane tool from tests, in a scratch directory, and
// making the small y4m files it reads.
#ifndef TESTS_CLI_TOOL_RUNNER_H
#define TESTS_CLI_TOOL_RUNNER_H

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_writer.h"

namespace cli_test {

struct ToolResult {
  int status = -1;  // exit status; -1 when the tool did not exit normally (a crash)
  std::string out;
  std::string err;

  // The lines of standard error, without their line ends.
  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    std::istringstream stream(err);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the tool with arguments in directory, standard input from stdin_path.
// Standard output and error go to files beside the directory, not in it, so
// a test can check that nothing else was left there.
inline ToolResult RunTool(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                          const std::string& stdin_path = "/dev/null") {
  const std::filesystem::path out = directory.string() + ".tool-out";
  const std::filesystem::path err = directory.string() + ".tool-err";
  std::string command = "cd " + ShellQuoted(directory.string()) + " && " + ShellQuoted(MORVANE_TOOL_PATH);
  for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
  command += " <" + ShellQuoted(stdin_path) + " >" + ShellQuoted(out.string()) + " 2>" + ShellQuoted(err.string());
  const int raw = std::system(command.c_str());
  ToolResult result;
  // The shell reports a child killed by a signal as 128 + the signal.
  if (raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) < 128) result.status = WEXITSTATUS(raw);
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

// A y4m file with the given header tags after the signature, and frames
// whose planes are filled by pixel(frame, plane, x, y); plane 0 is luma,
// 1 and 2 the 4:2:0 chroma planes.
inline void WriteY4mFile(const std::filesystem::path& path, int width, int height, int frames,
                         const std::string& tags,
                         const std::function<uint8_t(int frame, int plane, int x, int y)>& pixel) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << width << " H" << height << " " << tags << "\n";
  for (int n = 0; n < frames; ++n) {
    out << "FRAME\n";
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane == 0 ? width : width / 2;
      const int h = plane == 0 ? height : height / 2;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.put(static_cast<char>(pixel(n, plane, x, y)));
    }
  }
}

// Writes the interlaced clip (top field first) of the synthetic film options
// describe to a y4m file; tags, when given, are header tags to carry over.
inline void WriteInterlacedFilm(const std::filesystem::path& path, const frameserver::SyntheticFilmOptions& options,
                                const frameserver::Y4mDetails* tags = nullptr) {
  const frameserver::SyntheticFilm film(options);
  const PClip clip = film.Interlaced();
  frameserver::Environment env;
  frameserver::Y4mWriter writer(path.string(), clip->GetVideoInfo(), frameserver::Y4mWriter::Scan::TopFirst, tags);
  for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) writer.Write(*clip->GetFrame(n, &env));
  writer.Commit();
}

}  // namespace cli_test

#endif
