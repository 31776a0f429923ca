/*
 * Exercises OpenY4m on files built in memory and written to a scratch directory. Y4m joins a
 * header to frames filled by Payload, and FrameBytes flattens a delivered frame back into the same
 * layout, so most tests come down to comparing two strings. The rest cover rejected input and its
 * messages, reading from standard input, descriptor use, concurrent reads and a file that shrinks
 * after it was opened. The standard input tests change descriptor 0 and TMPDIR for the whole
 * process, so they must not overlap with other work that uses either.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/errors.h"
#include "frameserver/y4m_reader.h"
#include "support/memory_clip.h"
#include "temp_dir.h"

namespace {

using frameserver::InputError;
using frameserver::OpenY4m;

// Bytes of frame n of a clip: every position distinct within a frame, and
// every frame distinct from its neighbours.
std::string Payload(int n, size_t size) {
  std::string bytes(size, '\0');
  // The term i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern as it goes on.
  // In frame 0, byte 0 is 0 and byte 256 is (1792 + 1) & 255 = 1. Frame 1 starts at 31, so a frame
  // read from the wrong place does not match.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n * 31 + i * 7 + i / 251) & 255);
  return bytes;
}

// The header comes without its newline, which is added here. Nothing checks frame_size against the
// tags, which lets the malformed cases pass a size that disagrees with them.
std::string Y4m(const std::string& header, int frames, size_t frame_size) {
  std::string file = header + "\n";
  for (int n = 0; n < frames; ++n) file += "FRAME\n" + Payload(n, frame_size);
  return file;
}

// The planes of a frame as y4m stores them: Y, then U, then V.
std::string FrameBytes(const PVideoFrame& frame, bool chroma) {
  std::string bytes;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    // A luma-only clip has no U or V to read, so its bytes end after Y.
    if (!chroma && plane != PLANAR_Y) break;
    const std::vector<uint8_t> p = test_support::PlaneBytes(frame, plane);
    bytes.append(p.begin(), p.end());
  }
  return bytes;
}

// 16 bytes of Y and 4 each of U and V: 24 in all.
constexpr size_t k4x4Yv12 = 4 * 4 * 3 / 2;

TEST(Y4mReader, MalformedFilesAreRejectedWithOneLineNamingFileAndFault) {
  // There is no C tag here, so frames are taken as 4:2:0, 24 bytes each. Cases append their own
  // tags or frames to this header.
  const std::string good_header = "YUV4MPEG2 W4 H4 F25:1";
  // Frame numbers in the messages count from 0. In "pixels run into the next marker" each frame is
  // written with 23 bytes instead of 24, so the reader takes the F of the second marker as the
  // last pixel of frame 0 and finds "RAME" where marker 1 belongs. In "truncated last frame" two
  // whole frames come first, so the short one is frame 2.
  struct Case {
    const char* label;
    std::string contents;
    const char* message;  // expected after "<path>: "
  } cases[] = {
      {"empty", "", "empty file"},
      {"other format", "RIFF\x24\0\0\0WAVEfmt \n", "not a y4m file (no YUV4MPEG2 signature)"},
      {"signature glued to text", Y4m("YUV4MPEG2X W4 H4 F25:1", 1, k4x4Yv12), "not a y4m file"},
      {"header without newline", "YUV4MPEG2 W4 H4 F25:1", "y4m header line is not terminated"},
      {"no W", Y4m("YUV4MPEG2 H4 F25:1", 1, k4x4Yv12), "missing W tag"},
      {"no H", Y4m("YUV4MPEG2 W4 F25:1", 1, k4x4Yv12), "missing H tag"},
      {"no F", Y4m("YUV4MPEG2 W4 H4", 1, k4x4Yv12), "missing F tag"},
      {"W not a number", Y4m("YUV4MPEG2 W4x H4 F25:1", 1, k4x4Yv12), "bad W tag 'W4x'"},
      {"H empty", Y4m("YUV4MPEG2 W4 H F25:1", 1, k4x4Yv12), "bad H tag 'H'"},
      {"zero width", Y4m("YUV4MPEG2 W0 H4 F25:1", 1, k4x4Yv12), "width must be positive (W0)"},
      {"negative height", Y4m("YUV4MPEG2 W4 H-4 F25:1", 1, k4x4Yv12), "height must be positive (H-4)"},
      {"absurd width", Y4m("YUV4MPEG2 W20000 H4 F25:1", 1, k4x4Yv12), "width 20000 exceeds the limit of 16384"},
      {"absurd height", Y4m("YUV4MPEG2 W4 H99999999 F25:1", 1, k4x4Yv12), "height 99999999 exceeds the limit"},
      {"F without colon", Y4m("YUV4MPEG2 W4 H4 F25", 1, k4x4Yv12), "bad F tag 'F25'"},
      {"F zero denominator", Y4m("YUV4MPEG2 W4 H4 F25:0", 1, k4x4Yv12), "bad F tag 'F25:0'"},
      {"F zero rate", Y4m("YUV4MPEG2 W4 H4 F0:1", 1, k4x4Yv12), "bad F tag 'F0:1'"},
      {"bad A", Y4m(good_header + " A1", 1, k4x4Yv12), "bad A tag 'A1'"},
      {"bad I", Y4m(good_header + " Ix", 1, k4x4Yv12), "bad I tag 'Ix'"},
      {"odd width 420", Y4m("YUV4MPEG2 W5 H4 F25:1", 1, 30), "odd width 5x4 with chroma subsampling C420"},
      {"odd height 420", Y4m("YUV4MPEG2 W4 H5 F25:1", 1, 30), "odd height 4x5 with C420"},
      {"odd width 422", Y4m("YUV4MPEG2 W5 H4 F25:1 C422", 1, 40), "odd width 5x4 with chroma subsampling C422"},
      {"deep colour", Y4m(good_header + " C420p10", 1, 2 * k4x4Yv12), "unsupported colour space C420p10"},
      {"header only", good_header + "\n", "no frames"},
      {"junk after header", good_header + "\nJUNK", "missing FRAME marker at frame 0"},
      {"marker misspelt", Y4m(good_header, 1, k4x4Yv12) + "FRAMX\n" + Payload(1, k4x4Yv12),
       "missing FRAME marker at frame 1"},
      {"marker glued to text", Y4m(good_header, 1, k4x4Yv12) + "FRAMES\n" + Payload(1, k4x4Yv12),
       "missing FRAME marker at frame 1"},
      {"pixels run into the next marker", Y4m(good_header, 2, k4x4Yv12 - 1), "missing FRAME marker at frame 1"},
      {"truncated last frame", Y4m(good_header, 2, k4x4Yv12) + "FRAME\n" + Payload(2, k4x4Yv12 - 1),
       "truncated frame 2"},
      {"marker without newline", Y4m(good_header, 1, k4x4Yv12) + "FRAME", "frame header 1 is not terminated"},
      // Header bytes echoed in a message are spelled out, never sent to the terminal as they are.
      {"CRLF header", Y4m("YUV4MPEG2 W4 H4 F25:1\r", 1, k4x4Yv12), "bad F tag 'F25:1\\r'"},
      {"escape sequence", Y4m(good_header + " C\x1b[2J\t\xff", 1, k4x4Yv12),
       "unsupported colour space C\\x1B[2J\\t\\xFF"},
  };
  fs_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same file, so the expected path prefix stays the same throughout.
    const std::string file = dir.Write("bad.y4m", c.contents);
    try {
      OpenY4m(file);
      // Reached only if OpenY4m returned; the loop still goes on to the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
      const std::string message = error.what();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // Covers tab, carriage return and escape, which the last cases put into the header. Where
      // char is signed, bytes from 0x80 up are negative, hence the lower bound.
      EXPECT_TRUE(std::none_of(message.begin(), message.end(), [](char ch) { return ch > 0 && ch < 0x20; }))
          << message;
    }
  }
}

TEST(Y4mReader, MissingFilesAndDirectoriesAreInputErrors) {
  fs_test::TempDir dir;
  EXPECT_THROW(OpenY4m(dir.File("absent.y4m")), InputError);
  // POSIX lets a directory be opened for reading, so a successful open is not proof of a usable
  // file.
  EXPECT_THROW(OpenY4m(dir.path().string()), InputError);
}

// Frame sizes follow from the layout: 8x4 in 4:2:0 is 32 + 8 + 8 = 48, 8x5 in 4:2:2 is 40 + 20 +
// 20 = 80, 7x5 in 4:4:4 is 3 * 35 = 105, and 7x3 mono is 21. Odd sizes are accepted where the
// chroma is not halved in that direction. F50:2 must arrive reduced to 25/1, a missing C tag means
// 420jpeg, unknown X and Z tags are passed over, and neither tag order nor repeated spaces matter.
TEST(Y4mReader, HeaderTagsSetFormatRateAndScan) {
  struct Case {
    std::string tags;
    int width, height;
    int pixel_type;
    size_t frame_size;
    unsigned fps_numerator, fps_denominator;
    int image_type;
    bool mixed;
    std::string colour_space;
  } cases[] = {
      {"W8 H4 F25:1", 8, 4, VideoInfo::CS_YV12, 48, 25, 1, 0, false, "420jpeg"},
      {"W8 H4 F50:2 C420 It", 8, 4, VideoInfo::CS_YV12, 48, 25, 1, VideoInfo::IT_TFF, false, "420"},
      {"W8 H4 F30000:1001 C420paldv Ib", 8, 4, VideoInfo::CS_YV12, 48, 30000, 1001, VideoInfo::IT_BFF, false,
       "420paldv"},
      {"W8 H4 F25:1 C420mpeg2 I? A1:1", 8, 4, VideoInfo::CS_YV12, 48, 25, 1, 0, false, "420mpeg2"},
      {"W8 H5 F25:1 C422 Im", 8, 5, VideoInfo::CS_YV16, 80, 25, 1, 0, true, "422"},
      {"W7 H5 F25:1 C444 XYSCSS=444 Zunknown", 7, 5, VideoInfo::CS_YV24, 105, 25, 1, 0, false, "444"},
      {"W7 H3 F24:1 Cmono", 7, 3, VideoInfo::CS_Y8, 21, 24, 1, 0, false, "mono"},
      {"F25:1  W8   H4 ", 8, 4, VideoInfo::CS_YV12, 48, 25, 1, 0, false, "420jpeg"},
  };
  fs_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    const std::string file = dir.Write("good.y4m", Y4m("YUV4MPEG2 " + c.tags, 3, c.frame_size));
    const PClip clip = OpenY4m(file);
    const VideoInfo& vi = clip->GetVideoInfo();
    EXPECT_EQ(vi.width, c.width);
    EXPECT_EQ(vi.height, c.height);
    EXPECT_EQ(vi.pixel_type, c.pixel_type);
    EXPECT_EQ(vi.num_frames, 3);
    EXPECT_EQ(vi.fps_numerator, c.fps_numerator);
    EXPECT_EQ(vi.fps_denominator, c.fps_denominator);
    EXPECT_EQ(vi.image_type, c.image_type);
    // The next two checks dereference this pointer, so a null must end the test here.
    ASSERT_NE(frameserver::Y4mDetailsOf(clip), nullptr);
    EXPECT_EQ(frameserver::Y4mDetailsOf(clip)->mixed_interlacing, c.mixed);
    EXPECT_EQ(frameserver::Y4mDetailsOf(clip)->colour_space, c.colour_space);
    for (int n = 0; n < 3; ++n)
      EXPECT_EQ(FrameBytes(clip->GetFrame(n, nullptr), vi.HasChromaPlanes()), Payload(n, c.frame_size)) << n;
  }
}

// The three frame headers are 6, 18 and 7 bytes long. A reader that assumed a fixed stride of 6 +
// 24 bytes would misplace frames 1 and 2.
TEST(Y4mReader, FramesAreFoundWhateverTheirHeadersCarryAndOutOfRangeRequestsClamp) {
  fs_test::TempDir dir;
  const std::string file = dir.Write("params.y4m", "YUV4MPEG2 W4 H4 F25:1\nFRAME\n" + Payload(0, k4x4Yv12) +
                                                       "FRAME Ib XFOO=bar\n" + Payload(1, k4x4Yv12) + "FRAME \n" +
                                                       Payload(2, k4x4Yv12));
  const PClip clip = OpenY4m(file);
  ASSERT_EQ(clip->GetVideoInfo().num_frames, 3);
  struct Request {
    // Requests below 0 deliver the first frame and those past the end the last, so 3 gives frame
    // 2.
    int asked, delivered;
  } requests[] = {{2, 2}, {0, 0}, {1, 1}, {-1, 0}, {-1000, 0}, {3, 2}, {1 << 30, 2}};
  for (const Request& r : requests)
    EXPECT_EQ(FrameBytes(clip->GetFrame(r.asked, nullptr), true), Payload(r.delivered, k4x4Yv12)) << r.asked;
}

TEST(Y4mReader, FramesBelongToTheCallerAndMayBeWritten) {
  fs_test::TempDir dir;
  const PClip clip = OpenY4m(dir.Write("w.y4m", Y4m("YUV4MPEG2 W4 H4 F25:1", 1, k4x4Yv12)));
  PVideoFrame frame = clip->GetFrame(0, nullptr);
  ASSERT_NE(frame->GetWritePtr(PLANAR_Y), nullptr);
  // The second GetFrame must still match the file, so a write by one caller may not show up in a
  // frame handed out later.
  frame->GetWritePtr(PLANAR_Y)[0] ^= 0xFF;
  EXPECT_EQ(FrameBytes(clip->GetFrame(0, nullptr), true), Payload(0, k4x4Yv12));
}

// Points file descriptor 0 at a file for the life of the object, and TMPDIR
// at a directory of our own.
class RedirectedStandardInput {
 public:
  // saved_ is set before the body runs, while descriptor 0 is still the original. After dup2
  // descriptor 0 refers to the file by itself, so fd can be closed at once.
  RedirectedStandardInput(const std::string& file, const std::string& tmpdir) : saved_(::dup(STDIN_FILENO)) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    // Copied because the setenv below may invalidate the pointer getenv returned.
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  // An unset TMPDIR is not the same as an empty one, so it is unset again rather than set to "".
  ~RedirectedStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    if (had_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  int saved_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST(Y4mReader, StandardInputIsSpooledWithoutLeavingAFile) {
  // Two directories, so that whatever shows up in spool was put there by the reader and not by the
  // test.
  fs_test::TempDir source, spool;
  const std::string file = source.Write("in.y4m", Y4m("YUV4MPEG2 W4 H4 F25:1 It", 2, k4x4Yv12));
  PClip clip;
  {
    // The redirection ends before any frame is read, so the clip has to work without descriptor 0
    // and with the old TMPDIR.
    RedirectedStandardInput redirect(file, spool.path().string());
    clip = OpenY4m("-");
  }
  // Checked while the clip is still open: the spooled data must have no name in the directory even
  // while it is in use.
  EXPECT_TRUE(spool.Entries().empty());
  ASSERT_EQ(clip->GetVideoInfo().num_frames, 2);
  EXPECT_EQ(FrameBytes(clip->GetFrame(1, nullptr), true), Payload(1, k4x4Yv12));
}

TEST(Y4mReader, BadStandardInputIsNamedAsSuch) {
  fs_test::TempDir source, spool;
  const std::string file = source.Write("in.y4m", "not a video");
  RedirectedStandardInput redirect(file, spool.path().string());
  try {
    OpenY4m("-");
    ADD_FAILURE() << "accepted";
  } catch (const InputError& error) {
    // Messages say "stdin" where a file would have its path, not the "-" that was passed in.
    EXPECT_STREQ(error.what(), "stdin: not a y4m file (no YUV4MPEG2 signature)");
  }
}

TEST(Y4mReader, ThePixelAspectIsKeptForTheWriter) {
  // No A tag gives an empty string, which differs from an explicit 0:0. Leading zeros are dropped,
  // so A0128:0117 is kept as 128:117.
  struct Case {
    const char* tags;
    const char* aspect;
  } cases[] = {{"", ""}, {" A16:15", "16:15"}, {" A0:0", "0:0"}, {" A0128:0117", "128:117"}};
  fs_test::TempDir dir;
  for (const Case& c : cases) {
    const PClip clip = OpenY4m(dir.Write("a.y4m", Y4m(std::string("YUV4MPEG2 W4 H4 F25:1") + c.tags, 1, k4x4Yv12)));
    EXPECT_EQ(frameserver::Y4mDetailsOf(clip)->aspect, c.aspect) << c.tags;
  }
}

// Listing /proc/self/fd opens a descriptor of its own, which is counted too. It is there in both
// counts, so comparing them stays exact. The path exists on Linux.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(Y4mReader, AClipLetsGoOfItsFileWhenReleased) {
  fs_test::TempDir dir;
  const std::string file = dir.Write("c.y4m", Y4m("YUV4MPEG2 W4 H4 F25:1", 2, k4x4Yv12));
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 300; ++i) {
    const PClip clip = OpenY4m(file);
    // Reading a frame as well catches a descriptor that is opened on first use. One leaked per
    // clip would raise the count by 300.
    clip->GetFrame(1, nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Y4mReader, FramesMayBeReadFromSeveralThreadsAtOnce) {
  constexpr int kFrames = 40;
  constexpr size_t kFrameSize = 64 * 48 * 3 / 2;
  fs_test::TempDir dir;
  const PClip clip = OpenY4m(dir.Write("t.y4m", Y4m("YUV4MPEG2 W64 H48 F25:1", kFrames, kFrameSize)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < kFrames; ++i) {
          // In round 0, thread 1 asks for 0, 3, 6 and so on. Thread 2 steps by 5, which divides
          // 40, so it meets just 8 different frames per round; adding round brings in the others.
          const int n = (i * (2 * t + 1) + round) % kFrames;  // each thread its own order
          // Counted instead of reported here, so a broken reader gives one failure and not up to 8
          // * 20 * 40 = 6400.
          if (FrameBytes(clip->GetFrame(n, nullptr), true) != Payload(n, kFrameSize)) ++wrong;
        }
      }
    });
  }
  // All threads must be done before wrong is read and before the clip and directory they use go
  // away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Y4mReader, AFileCutShortAfterOpeningFailsTheFramesItLostNamingTheFile) {
  fs_test::TempDir dir;
  const std::string header = "YUV4MPEG2 W4 H4 F25:1\n";
  const std::string file = dir.Write("cut.y4m", Y4m("YUV4MPEG2 W4 H4 F25:1", 3, k4x4Yv12));
  // Opened while whole, so the clip knows of three frames. The header line is 22 bytes, a marker 6
  // and a frame 24, so the file then shrinks from 22 + 3 * 30 = 112 bytes to 22 + 60 + 6 + 12 =
  // 100.
  const PClip clip = OpenY4m(file);
  frameserver::ForgetSourceFailures();  // other tests in this process may have noted theirs
  // Frame 2 keeps its header and half its pixels.
  std::filesystem::resize_file(file, header.size() + 2 * (6 + k4x4Yv12) + 6 + k4x4Yv12 / 2);
  // Frame 1 ends at byte 82, before the cut, and must still be readable.
  EXPECT_EQ(FrameBytes(clip->GetFrame(1, nullptr), true), Payload(1, k4x4Yv12));
  const std::string expected = file + ": changed while being read (frame 2 is cut short)";
  try {
    clip->GetFrame(2, nullptr);
    ADD_FAILURE() << "read a frame the file no longer holds";
  } catch (const InputError& error) {
    EXPECT_EQ(error.what(), expected);
  }
  // The failure is recorded as well as thrown. If none was noted, value_or gives an empty string
  // and the check fails.
  EXPECT_EQ(frameserver::FirstSourceFailure().value_or(""), expected);
}

}  // namespace
