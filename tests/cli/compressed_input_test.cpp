// The tool reads compressed files through FFmpeg where it reads y4m.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/ffmpeg_fixture.h"
#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

TEST(ToolCompressedInput, InfoDescribesAnMpeg2File) {
  ScratchDirectory dir;
  ffmpeg_fixture::VideoSpec spec;
  spec.frames = 30;
  spec.interlaced_tff = true;
  ffmpeg_fixture::WriteVideo((dir / "clip.vob").string(), spec);
  const auto result = RunTool({"info", "clip.vob"}, dir.Path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("size:        176x144\n"), std::string::npos) << result.out;
  // The space after 30 ends the number, so a count such as 300 would not match.
  EXPECT_NE(result.out.find("frames:      30 "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("field order: top field first\n"), std::string::npos) << result.out;
}

TEST(ToolCompressedInput, FilesFFmpegCannotUseAreBadInput) {
  ScratchDirectory dir;
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // tool runs.
  std::ofstream(dir / "notes.txt") << "no video here\n";
  ffmpeg_fixture::WriteSilentWav((dir / "silence.wav").string());
  struct Case {
    const char* file;
    const char* says;
  } cases[] = {{"notes.txt", "cannot open"}, {"silence.wav", "no video stream"}};
  for (const Case& c : cases) {
    const auto result = RunTool({"repair", c.file, "-o", "out.y4m"}, dir.Path());
    EXPECT_EQ(result.status, 2) << c.file;
    // Exactly one line, so any extra messages printed along the way by the FFmpeg libraries would
    // fail the test.
    ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find(c.file), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.y4m"));
  }
}

TEST(ToolCompressedInput, CacheSizeMustBeSensible) {
  ScratchDirectory dir;
  // "12x" catches a parser that stops at the first non-digit and accepts the 12.
  for (const char* value : {"0", "abc", "12x", "100000"}) {
    // x.mpg is never created, so a status of 2 alone could come from the missing file; the message
    // must name the option to show that the value was refused.
    const auto result = RunTool({"info", "x.mpg", "--cache-mb", value}, dir.Path());
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_NE(result.err.find("--cache-mb"), std::string::npos) << result.err;
  }
}

}  // namespace
