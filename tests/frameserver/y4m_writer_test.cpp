/*
 * Writes generated clips with Y4mWriter and checks the result as raw bytes and by reading it back
 * through OpenY4m. PatternClip supplies the pixels and ExpectSameFrames compares two clips plane
 * by plane. A writer is constructed, given its frames in order or by index, and then committed;
 * without the commit the target stays as it was. The same sequence is run against standard output,
 * where frames can only go in order, and against outputs that refuse the data.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/errors.h"
#include "frameserver/y4m_reader.h"
#include "frameserver/y4m_writer.h"
#include "support/memory_clip.h"
#include "temp_dir.h"

namespace {

using frameserver::InputError;
using frameserver::OutputError;
using frameserver::Y4mWriter;

// The rate is fixed at 25/1, which is why the expected headers all say F25:1.
VideoInfo Info(int pixel_type, int width, int height, int frames) {
  VideoInfo vi = test_support::Yv12Info(width, height, frames, 25, 1);
  vi.pixel_type = pixel_type;
  return vi;
}

// Distinct bytes per plane, position and frame; MakeFrame pads the rows, so
// a writer that ignores the pitch writes padding and fails the comparison.
PClip PatternClip(const VideoInfo& vi) {
  return test_support::MakeClip(vi, [](int n, int plane, int x, int y) {
    return static_cast<uint8_t>(n * 40 + plane * 17 + x * 3 + y * 11);
  });
}

void ExpectSameFrames(const PClip& expected, const PClip& actual) {
  const VideoInfo& vi = expected->GetVideoInfo();
  // ASSERT leaves this helper at once, so the loop does not ask a shorter clip for frames it
  // lacks.
  ASSERT_EQ(actual->GetVideoInfo().num_frames, vi.num_frames);
  for (int n = 0; n < vi.num_frames; ++n) {
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      // Y8 has no chroma planes to compare.
      if (plane != PLANAR_Y && !vi.HasChromaPlanes()) break;
      EXPECT_EQ(test_support::PlaneBytes(actual->GetFrame(n, nullptr), plane),
                test_support::PlaneBytes(expected->GetFrame(n, nullptr), plane))
          << "frame " << n << " plane " << plane;
    }
  }
}

// Each size suits its format: 4:2:0 gets even dimensions, 4:2:2 an even width with an odd height,
// and the other two are odd both ways.
TEST(Y4mWriter, WrittenFilesReadBackIdenticallyInEveryFormatAndScan) {
  struct Case {
    int pixel_type;
    int width, height;
    Y4mWriter::Scan scan;
    const char* header;
  } cases[] = {
      {VideoInfo::CS_YV12, 10, 6, Y4mWriter::Scan::Progressive, "YUV4MPEG2 W10 H6 F25:1 Ip A0:0 C420jpeg\n"},
      {VideoInfo::CS_I420, 10, 6, Y4mWriter::Scan::TopFirst, "YUV4MPEG2 W10 H6 F25:1 It A0:0 C420jpeg\n"},
      {VideoInfo::CS_YV16, 6, 5, Y4mWriter::Scan::BottomFirst, "YUV4MPEG2 W6 H5 F25:1 Ib A0:0 C422\n"},
      {VideoInfo::CS_YV24, 5, 3, Y4mWriter::Scan::Progressive, "YUV4MPEG2 W5 H3 F25:1 Ip A0:0 C444\n"},
      {VideoInfo::CS_Y8, 5, 3, Y4mWriter::Scan::Progressive, "YUV4MPEG2 W5 H3 F25:1 Ip A0:0 Cmono\n"},
  };
  fs_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const VideoInfo vi = Info(c.pixel_type, c.width, c.height, 3);
    const PClip source = PatternClip(vi);
    const std::string file = dir.File("out.y4m");
    {
      Y4mWriter writer(file, vi, c.scan);
      for (int n = 0; n < vi.num_frames; ++n) writer.Write(*source->GetFrame(n, nullptr));
      // Committed inside the scope, so the writer is gone before the file is read.
      writer.Commit();
    }
    EXPECT_EQ(fs_test::ReadAll(file).rfind(c.header, 0), 0u);
    const PClip back = frameserver::OpenY4m(file);
    // IsYV12 is compared and not pixel_type, because an I420 clip is written as C420jpeg and comes
    // back as YV12.
    EXPECT_EQ(back->GetVideoInfo().IsYV12(), vi.IsYV12());
    EXPECT_EQ(frameserver::ScanOf(back->GetVideoInfo()), c.scan);
    ExpectSameFrames(source, back);
    // Nothing but the target may remain, so a leftover working file of the writer would fail here.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.y4m"});

    // Each frame written in its place, last first, makes the same file, and
    // room set aside beyond the frames written leaves its length alone.
    const std::string placed = dir.File("placed.y4m");
    {
      Y4mWriter writer(placed, vi, c.scan);
      ASSERT_TRUE(writer.WritesAtOffsets());
      // Room for 5 frames is set aside and 3 are written; the comparison below fails if the extra
      // length stays.
      writer.Reserve(vi.num_frames + 2);
      for (int n = vi.num_frames - 1; n >= 0; --n) writer.WriteAt(n, *source->GetFrame(n, nullptr));
      writer.Commit();
    }
    EXPECT_EQ(fs_test::ReadAll(placed), fs_test::ReadAll(file));
    // Removed so that the directory check of the next case again finds out.y4m alone.
    std::remove(placed.c_str());
  }
}

TEST(Y4mWriter, NothingIsLeftWithoutCommitAndAnOldFileSurvives) {
  fs_test::TempDir dir;
  const VideoInfo vi = Info(VideoInfo::CS_YV12, 8, 4, 1);
  const PClip source = PatternClip(vi);
  {
    // Destroyed without Commit, even though its one frame was written in full.
    Y4mWriter writer(dir.File("new.y4m"), vi, Y4mWriter::Scan::Progressive);
    writer.Write(*source->GetFrame(0, nullptr));
  }
  EXPECT_TRUE(dir.Entries().empty());

  const std::string old = dir.Write("old.y4m", "previous contents");
  {
    Y4mWriter writer(old, vi, Y4mWriter::Scan::Progressive);
    writer.Write(*source->GetFrame(0, nullptr));
  }
  EXPECT_EQ(fs_test::ReadAll(old), "previous contents");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"old.y4m"});
}

TEST(Y4mWriter, UnwritableTargetsAreOutputErrorsAndUnwritableFormatsInputErrors) {
  fs_test::TempDir dir;
  const VideoInfo yv12 = Info(VideoInfo::CS_YV12, 8, 4, 1);
  EXPECT_THROW(Y4mWriter(dir.File("no/such/dir/out.y4m"), yv12, Y4mWriter::Scan::Progressive), OutputError);
  EXPECT_THROW(Y4mWriter(dir.File("rgb.y4m"), Info(VideoInfo::CS_BGR32, 8, 4, 1), Y4mWriter::Scan::Progressive),
               InputError);
  // Neither failed constructor may leave a file behind.
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(Y4mWriter, TheInputsAspectAndChromaSitingAreKeptWhereTheyFit) {
  struct Case {
    int pixel_type;
    const char* colour_space;  // the input's C tag; nullptr: no input given
    const char* aspect;
    const char* header;
  } cases[] = {
      {VideoInfo::CS_YV12, nullptr, "", "YUV4MPEG2 W8 H4 F25:1 Ip A0:0 C420jpeg\n"},
      {VideoInfo::CS_YV12, "420mpeg2", "16:15", "YUV4MPEG2 W8 H4 F25:1 Ip A16:15 C420mpeg2\n"},
      {VideoInfo::CS_YV12, "420paldv", "", "YUV4MPEG2 W8 H4 F25:1 Ip A0:0 C420paldv\n"},
      {VideoInfo::CS_YV12, "420", "64:45", "YUV4MPEG2 W8 H4 F25:1 Ip A64:45 C420\n"},
      // A siting that does not fit the written format gives way to the format's own.
      {VideoInfo::CS_YV16, "420mpeg2", "16:15", "YUV4MPEG2 W8 H4 F25:1 Ip A16:15 C422\n"},
      {VideoInfo::CS_YV12, "444", "1:1", "YUV4MPEG2 W8 H4 F25:1 Ip A1:1 C420jpeg\n"},
  };
  fs_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const VideoInfo vi = Info(c.pixel_type, 8, 4, 1);
    frameserver::Y4mDetails like;
    // A case without an input passes a null pointer below. An input with an empty aspect is
    // different, but also ends up as A0:0.
    if (c.colour_space != nullptr) {
      like.colour_space = c.colour_space;
      like.aspect = c.aspect;
    }
    const std::string file = dir.File("out.y4m");
    {
      Y4mWriter writer(file, vi, Y4mWriter::Scan::Progressive, c.colour_space != nullptr ? &like : nullptr);
      writer.Write(*PatternClip(vi)->GetFrame(0, nullptr));
      writer.Commit();
    }
    EXPECT_EQ(fs_test::ReadAll(file).rfind(c.header, 0), 0u) << fs_test::ReadAll(file).substr(0, 50);
  }
}

// Points standard output somewhere else for the life of the object.
class RedirectedStandardOutput {
 public:
  // The old descriptor is saved before dup2 replaces it. The caller still owns fd and has to close
  // it.
  explicit RedirectedStandardOutput(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~RedirectedStandardOutput() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Y4mWriter, StandardOutputGetsTheSameBytesAsAFile) {
  fs_test::TempDir dir;
  const VideoInfo vi = Info(VideoInfo::CS_YV12, 8, 4, 2);
  const PClip source = PatternClip(vi);
  const std::string file = dir.File("file.y4m");
  const std::string captured = dir.File("stdout.y4m");
  {
    Y4mWriter writer(file, vi, Y4mWriter::Scan::TopFirst);
    for (int n = 0; n < 2; ++n) writer.Write(*source->GetFrame(n, nullptr));
    writer.Commit();
  }
  {
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 1 now holds the capture file open by itself, so fd can be closed right after.
    RedirectedStandardOutput redirect(fd);
    ::close(fd);
    // Declared after redirect and so destroyed before it, while descriptor 1 still leads to the
    // capture file.
    Y4mWriter writer("-", vi, Y4mWriter::Scan::TopFirst);
    EXPECT_FALSE(writer.WritesAtOffsets());  // a stream takes its bytes in order
    writer.Reserve(2);                       // and has no room to set aside
    // The refused call must not put out any bytes, or the captured stream would differ from the
    // file.
    EXPECT_THROW(writer.WriteAt(0, *source->GetFrame(0, nullptr)), std::logic_error);
    for (int n = 0; n < 2; ++n) writer.Write(*source->GetFrame(n, nullptr));
    writer.Commit();
  }
  EXPECT_EQ(fs_test::ReadAll(captured), fs_test::ReadAll(file));
}

TEST(Y4mWriter, AClosedPipeOrAFullDiskIsAnOutputErrorNotACrash) {
  const VideoInfo vi = Info(VideoInfo::CS_YV12, 64, 64, 1);
  const PClip source = PatternClip(vi);
  // Takes in construction, writing and commit, since the test does not fix which of them reports
  // the error.
  auto write_to_stdout = [&] {
    Y4mWriter writer("-", vi, Y4mWriter::Scan::Progressive);
    writer.Write(*source->GetFrame(0, nullptr));
    writer.Commit();
  };

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  {
    // With no reader left, a write to the pipe raises SIGPIPE, which by default ends the process.
    // The test can pass only if the failure comes back as an error instead.
    RedirectedStandardOutput redirect(pipe_fds[1]);
    EXPECT_THROW(write_to_stdout(), OutputError);
  }
  ::close(pipe_fds[1]);

  // On Linux, writes to /dev/full fail as if the disk had no space. Where the device cannot be
  // opened, this half is skipped.
  const int full = ::open("/dev/full", O_WRONLY);
  if (full >= 0) {
    RedirectedStandardOutput redirect(full);
    EXPECT_THROW(write_to_stdout(), OutputError);
    ::close(full);
  }
}

}  // namespace
