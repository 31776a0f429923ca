// `morvane repair IN -o OUT.mkv|.mp4|.mov`: the film encoded, the input's
// sound carried along packet for packet and in sync, and nothing left behind
// when the output cannot be made.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media_probe.h"
#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

// At 50 fields a second; two fields to a frame make the 125 input frames that the --start refusal
// below mentions.
constexpr int kFields = 250;  // 5 s

// The source film is made once for the whole suite in its own directory, while each test gets a
// fresh dir_ for its outputs. Tests must therefore only read the source.
class EncodedOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first, because Vob() dereferences source_dir_; for the same reason Vob() is valid
    // only until TearDownTestSuite.
    source_dir_ = new ScratchDirectory;
    cli_test::WriteBlendedFilmVob(Vob(), kFields);
  }
  static void TearDownTestSuite() {
    delete source_dir_;
    source_dir_ = nullptr;
  }
  static std::string Vob() { return (*source_dir_ / "film.vob").string(); }

  // Looks only at the top level of the test's own directory. The source lies elsewhere, so an
  // empty list means the tool left nothing behind.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  ScratchDirectory dir_;

 private:
  static ScratchDirectory* source_dir_;
};

ScratchDirectory* EncodedOutput::source_dir_ = nullptr;

TEST_F(EncodedOutput, TheDvdExampleIsOneCommandAndKeepsTheSoundInSync) {
  const auto result = RunTool({"repair", Vob(), "-o", "film.mkv"}, dir_.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const auto mkv = dir_ / "film.mkv";
  EXPECT_EQ(cli_test::StreamKinds(mkv), (std::vector<std::string>{"ffv1,video", "mp2,audio"}));

  const double frame = 1.0 / 24;
  // Durations may differ by one film frame at 24 a second, since the end of the input need not
  // fall on a film frame; the 1e-6 absorbs rounding.
  EXPECT_NEAR(cli_test::StreamSeconds(mkv, "v"), cli_test::StreamSeconds(Vob(), "v"), frame + 1e-6);
  EXPECT_NEAR(cli_test::StreamSeconds(mkv, "a"), cli_test::StreamSeconds(Vob(), "a"), frame + 1e-6);

  // Every sound packet, byte for byte, at its place against the first picture.
  const auto in_audio = cli_test::Packets(Vob(), "a");
  const auto out_audio = cli_test::Packets(mkv, "a");
  const double in_video = cli_test::Packets(Vob(), "v").front().time;
  double out_video = 1e300;
  // Takes the earliest picture time over all packets, whatever order they are stored in.
  for (const auto& packet : cli_test::Packets(mkv, "v")) out_video = std::min(out_video, packet.time);
  ASSERT_EQ(out_audio.size(), in_audio.size());
  ASSERT_FALSE(in_audio.empty());
  for (size_t i = 0; i < in_audio.size(); ++i) {
    EXPECT_EQ(out_audio[i].hash, in_audio[i].hash) << "packet " << i;
    // Both sides are measured from their own first picture, because the two containers may start
    // their clocks at different values. The 1.5 ms leave room for Matroska's usual millisecond
    // timestamps.
    EXPECT_NEAR(out_audio[i].time - out_video, in_audio[i].time - in_video, 0.0015) << "packet " << i;
  }

  // FFV1 is lossless: the pictures are those of the y4m repair.
  ASSERT_EQ(RunTool({"repair", Vob(), "-o", "film.y4m"}, dir_.Path()).status, 0);
  EXPECT_EQ(cli_test::DecodedFrameHashes(mkv), cli_test::DecodedFrameHashes(dir_ / "film.y4m"));
}

TEST_F(EncodedOutput, EncodersAndContainers) {
  struct Case {
    std::vector<std::string> options;
    const char* video;
  } cases[] = {
      {{"-o", "film.mp4"}, "h264,video"},  // MP4 cannot hold FFV1
      {{"-o", "film.mp4", "--crf", "30", "--preset", "ultrafast"}, "h264,video"},
      {{"-o", "film.mov"}, "ffv1,video"},
      {{"-o", "x264.mkv", "--codec", "libx264", "--crf", "20"}, "h264,video"},
  };
  for (const Case& c : cases) {
    // Each case lists "-o" and the file name first, because options[1] is used below as the
    // output's name.
    std::vector<std::string> arguments{"repair", Vob()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto result = RunTool(arguments, dir_.Path());
    ASSERT_EQ(result.status, 0) << c.options[1] << ": " << result.err;
    const auto kinds = cli_test::StreamKinds(dir_ / c.options[1]);
    ASSERT_EQ(kinds.size(), 2u) << c.options[1];
    EXPECT_EQ(kinds[0], c.video) << c.options[1];
    // Only the kind is compared, from the comma on, so the sound's codec is left open here.
    EXPECT_EQ(kinds[1].substr(kinds[1].find(',')), ",audio") << c.options[1];
    EXPECT_NEAR(cli_test::StreamSeconds(dir_ / c.options[1], "v"), kFields / 50.0, 1.0 / 24 + 1e-6) << c.options[1];
    // Two cases write film.mp4; removing it ensures that the second is judged on its own output.
    std::filesystem::remove(dir_ / c.options[1]);
  }
}

TEST_F(EncodedOutput, SubtitlesComeAlongWhereTheContainerHoldsThem) {
  std::ofstream(dir_ / "film.srt") << "1\n00:00:00,500 --> 00:00:01,500\nFirst line\n\n"
                                      "2\n00:00:02,000 --> 00:00:03,250\nSecond line\n";
  // The copy needs timestamps on every packet, and genpts fills in those the VOB leaves out. Both
  // -map options together take all streams of both inputs, with the subtitles last. The ffmpeg
  // program must be on the PATH.
  const std::string mux = "ffmpeg -v error -y -fflags +genpts -i " + cli_test::ShellQuoted(Vob()) + " -i " +
                          cli_test::ShellQuoted((dir_ / "film.srt").string()) + " -map 0 -map 1 -c copy " +
                          cli_test::ShellQuoted((dir_ / "subtitled.mkv").string());
  ASSERT_EQ(std::system(mux.c_str()), 0);

  const auto mkv = RunTool({"repair", "subtitled.mkv", "-o", "out.mkv"}, dir_.Path());
  ASSERT_EQ(mkv.status, 0) << mkv.err;
  EXPECT_EQ(cli_test::StreamKinds(dir_ / "out.mkv"),
            (std::vector<std::string>{"ffv1,video", "mp2,audio", "subrip,subtitle"}));
  const auto in_subtitles = cli_test::Packets(dir_ / "subtitled.mkv", "s");
  const auto out_subtitles = cli_test::Packets(dir_ / "out.mkv", "s");
  ASSERT_EQ(out_subtitles.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(out_subtitles[i].hash, in_subtitles[i].hash);

  // MP4 holds no SubRip: the film and its sound are written, with a warning.
  const auto mp4 = RunTool({"repair", "subtitled.mkv", "-o", "out.mp4"}, dir_.Path());
  ASSERT_EQ(mp4.status, 0) << mp4.err;
  EXPECT_EQ(cli_test::StreamKinds(dir_ / "out.mp4").size(), 2u);
  // Streams are numbered from 0: the picture is 0, the sound 1 and the subtitles 2.
  EXPECT_NE(mp4.err.find("warning: out.mp4: the container cannot hold stream 2 (subrip); it is left out"),
            std::string::npos)
      << mp4.err;
}

TEST_F(EncodedOutput, RefusalsNameWhatIsAvailableAndLeaveNoFile) {
  struct Case {
    std::vector<std::string> options;
    const char* says;
  } cases[] = {
      {{"-o", "out.mp4", "--codec", "ffv1"}, "out.mp4: the mp4 container cannot hold ffv1 video"},
      {{"-o", "out.mkv", "--codec", "nosuch"}, "no video encoder nosuch (available: ffv1, libx264"},
      {{"-o", "out.mkv", "--codec", "mp2"}, "no video encoder mp2"},
      {{"-o", "out.mkv", "--crf", "20"}, "--crf does not apply to ffv1"},
      {{"-o", "out.mp4", "--preset", "warp"}, "--preset warp is not a preset of libx264 (ultrafast,"},
      {{"-o", "out.y4m", "--codec", "ffv1"}, "need an encoded output: -o OUT.mkv, OUT.mp4 or OUT.mov"},
      {{"-o", "out.mkv", "--crf", "99"}, "--crf takes a whole number from 0 to 63, not '99'"},
      {{"-o", "out.mkv", "--start", "5"}, "--start lies at or after the end of the input (125 frames)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"repair", Vob()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto result = RunTool(arguments, dir_.Path());
    // Refusals exit with 2, whereas the failed write in the next test exits with 1.
    EXPECT_EQ(result.status, 2) << c.says;
    ASSERT_EQ(result.ErrorLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // Checked after every case in the same directory, so a file left by one refusal is caught
    // before the next case runs.
    EXPECT_TRUE(Files().empty()) << c.says;
  }
}

TEST_F(EncodedOutput, AFailureWhileWritingLeavesNoFile) {
  // A file size limit makes the writes fail part-way (the signal it would
  // raise is ignored, so write() reports the error instead).
  const std::string command = "cd " + cli_test::ShellQuoted(dir_.Path().string()) +
                              " && trap '' XFSZ && ulimit -f 2000 && " + cli_test::ShellQuoted(MORVANE_TOOL_PATH) +
                              " repair " + cli_test::ShellQuoted(Vob()) + " -o film.mkv 2>/dev/null";
  // The limit and the ignored signal are set in the shell that system() starts. The tool inherits
  // both, and the test process itself is unaffected.
  const int raw = std::system(command.c_str());
  // The exit status has a meaning only if the process ended normally, so this must hold before it
  // is read.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_TRUE(Files().empty());
}

}  // namespace
