/*
 * Writes small test videos, opens them with the FFmpeg source and checks what it serves: pixels,
 * frame count, rate, field order, warnings and errors. Where pixels matter, the reference is the
 * ffmpeg tool's own decode of the same file, and those tests are skipped when the tool is missing.
 * The fixture gives each test a temporary directory and an environment, so files are written there
 * first and opened afterwards. Caches of only a few frames make the source seek and decode again
 * instead of answering from memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/ffmpeg_source.h"
#include "support/ffmpeg_fixture.h"
#include "support/shared_clip.h"

namespace {

namespace fs = std::filesystem;

// Path depends on dir_, which SetUp fills, so it must not be called from a constructor. The
// environment is a member and therefore outlives the clips and frames that a test body holds as
// locals.
class FFmpegSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("morvane-ffmpeg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A parameterised test's name contains a slash, as in
    // "GivesTheToolsPicturesInOrderAndShuffled/mpeg", so the path can be two levels deep and both
    // have to be created.
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  frameserver::Environment env_;
};

using ffmpeg_fixture::DecodeWithTool;
using ffmpeg_fixture::HaveFFmpegTool;
using test_support::FrameBytes;

struct ContainerCase {
  const char* container;
  const char* file;
};

class FFmpegContainers : public FFmpegSourceTest, public ::testing::WithParamInterface<ContainerCase> {};

// Compares every frame three ways: in order, shuffled, and in short windows. The first pass shows
// that decoding is right, the other two that a seek lands on the same picture.
TEST_P(FFmpegContainers, GivesTheToolsPicturesInOrderAndShuffled) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  ffmpeg_fixture::VideoSpec spec;
  spec.container = GetParam().container;
  spec.frames = 90;
  const std::string video = Path(GetParam().file);
  ffmpeg_fixture::WriteVideo(video, spec);

  PClip reference = DecodeWithTool(video, Path("reference.y4m"));
  frameserver::FFmpegSourceOptions options;
  // Room for eight 176x144 frames of 38016 bytes, 304128 in all.
  options.cache_bytes = 8 * 176 * 144 * 3 / 2;  // a few frames: forces seeks
  PClip clip = frameserver::OpenFFmpeg(video, options, nullptr);
  const VideoInfo& vi = clip->GetVideoInfo();
  // ASSERT stops the test here, because the loops below ask both clips for the same frame numbers.
  ASSERT_EQ(vi.num_frames, reference->GetVideoInfo().num_frames);
  ASSERT_EQ(vi.num_frames, spec.frames);
  EXPECT_TRUE(vi.IsYV12());
  EXPECT_EQ(vi.fps_numerator, 25u);
  EXPECT_EQ(vi.fps_denominator, 1u);

  for (int n = 0; n < vi.num_frames; ++n) {
    ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "in order, frame " << n;
  }
  std::vector<int> order(static_cast<size_t>(vi.num_frames));
  for (int n = 0; n < vi.num_frames; ++n) order[static_cast<size_t>(n)] = n;
  // A fixed seed repeats the same order on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  for (int n : order) {
    ASSERT_EQ(FrameBytes(clip->GetFrame(n, &env_)), FrameBytes(reference->GetFrame(n, &env_))) << "shuffled, frame " << n;
  }
  // The repair's pattern: small windows walking forward, then back again.
  for (int n = 60; n >= 0; n -= 7) {
    // Windows of seven frames: n = 60 reads 57 to 63, then n = 53 reads 50 to 56, down to 1 to 7
    // for n = 4. Each is read forward, and the next begins 13 frames before the last one read.
    for (int k = std::max(0, n - 3); k < std::min(vi.num_frames, n + 4); ++k) {
      ASSERT_EQ(FrameBytes(clip->GetFrame(k, &env_)), FrameBytes(reference->GetFrame(k, &env_))) << "window, frame " << k;
    }
  }
}

// The container becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Containers, FFmpegContainers,
                         ::testing::Values(ContainerCase{"mpeg", "clip.vob"}, ContainerCase{"mpegts", "clip.ts"},
                                           ContainerCase{"matroska", "clip.mkv"},
                                           ContainerCase{"mpeg2video", "clip.m2v"}),
                         [](const auto& info) { return std::string(info.param.container); });

// At a size the decoder needs no padding for (352x288 MPEG-2), pictures are
// decoded straight into the frames served, which the decoder also keeps as
// references. Every frame handed out must keep its bytes while the decoder
// goes on, seeks, and decodes the same frames again.
TEST_F(FFmpegSourceTest, FramesDecodedInPlaceKeepTheirBytesWhileDecodingGoesOn) {
  if (!HaveFFmpegTool()) GTEST_SKIP() << "the ffmpeg tool is not installed";
  for (const char* container : {"mpeg", "matroska"}) {
    SCOPED_TRACE(container);
    ffmpeg_fixture::VideoSpec spec;
    spec.container = container;
    spec.width = 352;
    spec.height = 288;
    spec.frames = 48;
    const std::string video = Path(std::string("clip-") + container);
    ffmpeg_fixture::WriteVideo(video, spec);
    PClip reference = DecodeWithTool(video, Path(std::string("reference-") + container + ".y4m"));
    frameserver::FFmpegSourceOptions options;
    // Three frames of 152064 bytes each, against a clip of 48, so the shuffled requests mostly
    // have to be decoded anew.
    options.cache_bytes = 3 * 352 * 288 * 3 / 2;  // a few frames: forces seeks
    PClip clip = frameserver::OpenFFmpeg(video, options, nullptr);
    ASSERT_EQ(clip->GetVideoInfo().num_frames, spec.frames);

    // Holding the references keeps each buffer in use while the decoder carries on, so a buffer
    // that was reused too early would show as changed bytes.
    std::vector<std::pair<int, PVideoFrame>> held;
    for (int n = 0; n < spec.frames; ++n) held.emplace_back(n, clip->GetFrame(n, &env_));
    std::vector<int> order(static_cast<size_t>(spec.frames));
    for (int n = 0; n < spec.frames; ++n) order[static_cast<size_t>(n)] = n;
    std::mt19937 random(11);
    std::shuffle(order.begin(), order.end(), random);
    // A second set of the same frames, fetched while the first is still held, which makes 96
    // frames in all.
    for (int n : order) held.emplace_back(n, clip->GetFrame(n, &env_));
    // The comparison waits until all decoding is done; checking each frame as it arrived would
    // miss bytes overwritten later.
    for (const auto& [n, frame] : held) {
      ASSERT_EQ(FrameBytes(frame), FrameBytes(reference->GetFrame(n, &env_))) << "frame " << n;
    }
  }
}

// Needs no reference decode, as the clip is compared with itself: below the range it answers frame
// 0, above it frame 19, the last of 20.
TEST_F(FFmpegSourceTest, FramesOutsideTheClipAnswerTheFirstOrLast) {
  ffmpeg_fixture::VideoSpec spec;
  spec.frames = 20;
  ffmpeg_fixture::WriteVideo(Path("clip.mpg"), spec);
  PClip clip = frameserver::OpenFFmpeg(Path("clip.mpg"), {}, nullptr);
  EXPECT_EQ(FrameBytes(clip->GetFrame(-5, &env_)), FrameBytes(clip->GetFrame(0, &env_)));
  EXPECT_EQ(FrameBytes(clip->GetFrame(400, &env_)), FrameBytes(clip->GetFrame(19, &env_)));
}

// The field order the clip reports, from what the pictures and the
// container say. FFmpeg's own tool writes "tb" into a Matroska file for
// pictures whose top field comes first, and such files are common.
struct FieldOrderCase {
  const char* name;
  std::string container;
  bool pictures_tff;                  // the pictures are coded interlaced, top field first
  std::string container_field_order;  // "" leaves the encoder's
  int expected;                       // 0: progressive
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const FieldOrderCase& c, std::ostream* os) { *os << c.name; }

class FFmpegFieldOrder : public FFmpegSourceTest, public ::testing::WithParamInterface<FieldOrderCase> {};

TEST_P(FFmpegFieldOrder, ComesFromThePicturesBeforeTheContainer) {
  const FieldOrderCase& c = GetParam();
  ffmpeg_fixture::VideoSpec spec;
  spec.container = c.container;
  spec.interlaced_tff = c.pictures_tff;
  spec.container_field_order = c.container_field_order;
  spec.frames = 10;
  const std::string path = Path(std::string("clip.") + (c.container == "matroska" ? "mkv" : "mpg"));
  ffmpeg_fixture::WriteVideo(path, spec);
  PClip clip = frameserver::OpenFFmpeg(path, {}, nullptr);
  // The mask keeps just the two order bits, so other flags in image_type do not matter; 0 means
  // that neither order is reported.
  EXPECT_EQ(clip->GetVideoInfo().image_type & (VideoInfo::IT_TFF | VideoInfo::IT_BFF), c.expected);
}

// Interlaced pictures win over the container: top-first pictures marked "bb" still report top
// first. With progressive pictures the container decides, and its first letter gives the order:
// "tb" is top first, "bt" and "bb" are bottom first.
INSTANTIATE_TEST_SUITE_P(
    Cases, FFmpegFieldOrder,
    ::testing::Values(FieldOrderCase{"InterlacedPictures", "mpeg", true, "", VideoInfo::IT_TFF},
                      FieldOrderCase{"InterlacedPicturesInMatroskaSayingTb", "matroska", true, "tb", VideoInfo::IT_TFF},
                      FieldOrderCase{"InterlacedPicturesAgainstTheContainer", "matroska", true, "bb", VideoInfo::IT_TFF},
                      FieldOrderCase{"ProgressivePicturesInMatroskaSayingTb", "matroska", false, "tb", VideoInfo::IT_TFF},
                      FieldOrderCase{"ProgressivePicturesInMatroskaSayingBt", "matroska", false, "bt", VideoInfo::IT_BFF},
                      FieldOrderCase{"ProgressivePicturesInMatroskaSayingBb", "matroska", false, "bb", VideoInfo::IT_BFF},
                      FieldOrderCase{"ProgressivePictures", "matroska", false, "progressive", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FFmpegSourceTest, VariableFrameRateGivesAWarning) {
  ffmpeg_fixture::VideoSpec spec;
  spec.container = "matroska";
  spec.frames = 12;
  // Without B pictures, coding order equals display order, so the stamps below follow the order in
  // which pictures are written.
  spec.max_b_frames = 0;
  // Mostly steps of one, with gaps of two after 2 and 12 and of three after 6: twelve pictures
  // spread over sixteen ticks.
  spec.pts = {0, 1, 2, 4, 5, 6, 9, 10, 11, 12, 14, 15};
  ffmpeg_fixture::WriteVideo(Path("vfr.mkv"), spec);
  std::vector<std::string> warnings;
  PClip clip = frameserver::OpenFFmpeg(Path("vfr.mkv"), {}, &warnings);
  // The gaps are not filled with repeated frames; the clip has as many frames as there are
  // pictures.
  EXPECT_EQ(clip->GetVideoInfo().num_frames, 12);
  // Must come before the next line, which reads the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("variable frame rate"), std::string::npos) << warnings[0];
}

TEST_F(FFmpegSourceTest, BadFilesGiveOneLineNamingTheFile) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // file is opened.
  std::ofstream(Path("notes.txt")) << "not a video at all\n";
  ffmpeg_fixture::WriteSilentWav(Path("silence.wav"));

  ffmpeg_fixture::VideoSpec spec;
  spec.frames = 120;
  // Noise over the middle of the stream, and over its first pictures,
  // which are decoded while the file is being opened.
  for (const auto& [name, eighths] : {std::pair<const char*, int>{"damaged.mpg", 4}, {"damaged-early.mpg", 1}}) {
    ffmpeg_fixture::WriteVideo(Path(name), spec);
    // Opening for both reading and writing keeps the contents; output mode alone would empty the
    // file.
    std::fstream file(Path(name), std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // Eighths of the file: 4 puts the noise at the middle, 1 near the beginning.
    file.seekp(size * eighths / 8);
    std::mt19937 random(3);
    for (int i = 0; i < 4096; ++i) file.put(static_cast<char>(random()));
  }

  struct Case {
    std::string file;
    std::string says;
  } cases[] = {
      {"missing.mpg", "cannot open"},
      {"notes.txt", "cannot open"},
      {"silence.wav", "no video stream"},
      {"damaged.mpg", "cannot decode frame"},
      {"damaged-early.mpg", "cannot decode frame"},
  };
  for (const Case& c : cases) {
    // On one thread, or on several (where the first pictures are decoded
    // while the file is opened), the same frame is named.
    std::vector<std::string> texts;
    // Each file is opened once per setting, and each run adds its error text to texts.
    for (int threads : {1, 0}) {
      frameserver::FFmpegSourceOptions options;
      options.decoder_threads = threads;
      try {
        // Damage inside the stream shows when the first decode reaches it.
        PClip clip = frameserver::OpenFFmpeg(Path(c.file), options, nullptr);
        // Reading every frame is needed for damage that opening does not reach. Errors from
        // opening and from decoding are both caught below.
        for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) clip->GetFrame(n, &env_);
        ADD_FAILURE() << c.file << " decoded";
      } catch (const frameserver::InputError& error) {
        const std::string text = error.what();
        // A reverse search limited to position 0 is a prefix test: the message has to start with
        // the path, a colon and a space.
        EXPECT_EQ(text.rfind(Path(c.file) + ": ", 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        texts.push_back(text);
      }
    }
    // If a run did not throw, that failure is already recorded and there is no second text to
    // compare.
    if (texts.size() == 2) {
      EXPECT_EQ(texts[0], texts[1]);
    }
  }
}

TEST_F(FFmpegSourceTest, Y4mIsRecognisedByItsSignature) {
  // A header without any frames is enough, since only the signature is examined.
  std::ofstream(Path("a.y4m")) << "YUV4MPEG2 W8 H8 F25:1\n";
  std::ofstream(Path("b.mpg")) << "not y4m";
  EXPECT_TRUE(frameserver::LooksLikeY4m(Path("a.y4m")));
  EXPECT_FALSE(frameserver::LooksLikeY4m(Path("b.mpg")));
  // No file was written under this name, so the answer cannot come from contents prepared here.
  EXPECT_TRUE(frameserver::LooksLikeY4m("-"));
}

}  // namespace
