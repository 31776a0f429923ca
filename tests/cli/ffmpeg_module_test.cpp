// FFmpeg is loaded only when a file needs it (morvane_ffmpeg.so beside the
// tool): without the module y4m still works, and what needs FFmpeg fails
// with a line that names the file and the module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "support/ffmpeg_fixture.h"
#include "tool_runner.h"

namespace {

using cli_test::ReadFile;
using cli_test::ScratchDirectory;
using cli_test::ShellQuoted;

// The tool and its plug-ins copied into a folder of their own, without the
// FFmpeg module.
class ToolWithoutFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copies come from the folder of the built tool. copy_file throws when a source is
    // missing, so an incomplete build fails here in SetUp and not later as a puzzling tool error.
    const std::filesystem::path built = std::filesystem::path(MORVANE_TOOL_PATH).parent_path();
    std::filesystem::create_directory(dir / "bin");
    // morvane_ffmpeg.so must stay out of this list, since its absence is what the test is about.
    for (const char* file : {"morvane", "morvane_main.so", "morvane_cadence.so"}) {
      std::filesystem::copy_file(built / file, dir / "bin" / file);
    }
    frameserver::SyntheticFilmOptions film;
    film.width = 176;
    film.height = 144;
    film.fields = 60;
    cli_test::WriteInterlacedFilm(dir / "in.y4m", film);
    ffmpeg_fixture::VideoSpec spec;
    spec.container = "mpeg";
    spec.frames = 10;
    spec.interlaced_tff = true;
    // The MPEG file is written by the test process, not by the copied tool, so a real video exists
    // although the tool has no module to read it with.
    ffmpeg_fixture::WriteVideo((dir / "in.vob").string(), spec);
  }

  // The shell first changes into the scratch folder, so relative names in the arguments resolve
  // there. Both output streams go to files that the next call overwrites.
  cli_test::ToolResult Run(const std::vector<std::string>& arguments) {
    std::string command = "cd " + ShellQuoted(dir.Path().string()) + " && bin/morvane";
    for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
    command += " >out.txt 2>err.txt";
    const int raw = std::system(command.c_str());
    cli_test::ToolResult result;
    // The status is taken only from a shell that ran and exited normally; otherwise the result
    // keeps its default.
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    result.out = ReadFile(dir / "out.txt");
    result.err = ReadFile(dir / "err.txt");
    return result;
  }

  ScratchDirectory dir;
};

TEST_F(ToolWithoutFFmpeg, RepairsY4mAndRefusesWhatNeedsFFmpegNamingTheFileAndTheModule) {
  const auto y4m = Run({"repair", "in.y4m", "-o", "out.y4m"});
  EXPECT_EQ(y4m.status, 0) << y4m.err;
  EXPECT_GT(ReadFile(dir / "out.y4m").size(), 1000u);

  struct Case {
    std::vector<std::string> arguments;
    const char* file;
  };
  // The first two cases need FFmpeg to read, the last to write: its y4m input is readable, so the
  // error must name the output.
  const Case cases[] = {
      {{"repair", "in.vob", "-o", "out2.y4m"}, "in.vob"},
      {{"info", "in.vob"}, "in.vob"},
      {{"repair", "in.y4m", "-o", "out.mkv"}, "out.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto run = Run(c.arguments);
    EXPECT_EQ(run.status, 2);
    // The match ends at the last colon, which leaves the loader's own reason free to vary.
    EXPECT_NE(run.err.find(std::string("morvane: ") + c.file +
                           ": the FFmpeg module morvane_ffmpeg.so cannot be loaded: "),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out2.y4m"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mkv"));

  // A missing module is no error here: the notice goes to standard output and the status stays 0.
  const auto version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("the FFmpeg module morvane_ffmpeg.so cannot be loaded"), std::string::npos)
      << version.out;
}

}  // namespace
