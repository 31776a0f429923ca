/*
 * Writes planar YUV frames as a YUV4MPEG2 stream: one text header line, then a marker and tightly
 * packed planes for each frame. Both constructors check the format and write the header, which
 * also sets header_bytes_, the base for the offsets in WriteAt and Reserve. Write appends in call
 * order, while WriteAt places frame n by its number. Both get their pixels from Picture, which
 * fills the shared buffer_ only when a frame is not packed already.
 */
#include "frameserver/y4m_writer.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "frameserver/errors.h"
#include "frameserver/frames.h"

namespace frameserver {
namespace {

// nullptr means the format has no tag here. ColourSpaceFor makes a std::string from the result, so
// CheckWritable must have passed first.
const char* ColourSpaceTag(const VideoInfo& vi) {
  if (vi.IsYV12()) return "420jpeg";
  if (vi.Is(VideoInfo::CS_YV16)) return "422";
  if (vi.Is(VideoInfo::CS_YV24)) return "444";
  if (vi.IsY8()) return "mono";
  return nullptr;
}

char ScanTag(Y4mWriter::Scan scan) {
  switch (scan) {
    case Y4mWriter::Scan::TopFirst: return 't';
    case Y4mWriter::Scan::BottomFirst: return 'b';
    default: return 'p';
  }
}

// The C tag to write: the input's own 4:2:0 siting when the output is 4:2:0
// too, otherwise the format's name.
std::string ColourSpaceFor(const VideoInfo& vi, const Y4mDetails* like) {
  // rfind with position 0 is a prefix test: "420mpeg2" is kept, while "422" falls through to the
  // format's own tag.
  if (like != nullptr && vi.IsYV12() && like->colour_space.rfind("420", 0) == 0) return like->colour_space;
  return ColourSpaceTag(vi);
}

// Refuses a clip y4m cannot hold, before any file is made for it.
void CheckWritable(const VideoInfo& vi, const std::string& name) {
  if (ColourSpaceTag(vi) == nullptr) throw InputError(name + ": only planar YUV can be written as y4m");
  if (vi.width <= 0 || vi.height <= 0 || vi.fps_numerator == 0 || vi.fps_denominator == 0)
    throw InputError(name + ": cannot write a clip without size or frame rate as y4m");
}

// Runs in the path constructor's initialiser list, because by the constructor's body the
// OutputFile would already exist.
std::unique_ptr<OutputFile> CheckedOutput(const std::string& path, const VideoInfo& vi) {
  CheckWritable(vi, path == "-" ? "stdout" : path);
  return std::make_unique<OutputFile>(path);
}

}  // namespace

// The caller keeps ownership here: owned_ stays empty, and output must live as long as the writer
// uses it.
Y4mWriter::Y4mWriter(OutputFile& output, const VideoInfo& vi, Scan scan, const Y4mDetails* like)
    : output_(&output), vi_(vi) {
  CheckWritable(vi, output.Name());
  WriteHeader(scan, like);
}

// output_ is read from owned_, and members initialise in declaration order, so owned_ must stay
// declared before output_.
Y4mWriter::Y4mWriter(const std::string& path, const VideoInfo& vi, Scan scan, const Y4mDetails* like)
    : owned_(CheckedOutput(path, vi)), output_(owned_.get()), vi_(vi) {
  WriteHeader(scan, like);
}

void Y4mWriter::WriteHeader(Scan scan, const Y4mDetails* like) {
  // "0:0" is y4m's way of saying the pixel aspect is unknown.
  const std::string aspect = like != nullptr && !like->aspect.empty() ? like->aspect : "0:0";
  const std::string header = "YUV4MPEG2 W" + std::to_string(vi_.width) + " H" + std::to_string(vi_.height) + " F" +
                             std::to_string(vi_.fps_numerator) + ":" + std::to_string(vi_.fps_denominator) + " I" +
                             ScanTag(scan) + " A" + aspect + " C" + ColourSpaceFor(vi_, like) + "\n";
  output_->Write(header.data(), header.size());
  header_bytes_ = header.size();
}

void Y4mWriter::Write(const VideoFrame& frame) {
  // Fetched before the marker is written, so a frame that Picture refuses leaves no lone marker in
  // the stream.
  const unsigned char* picture = Picture(frame);
  output_->Write(kFrameHeader, sizeof kFrameHeader);
  output_->Write(picture, PackedSize(vi_));
}

void Y4mWriter::WriteAt(int n, const VideoFrame& frame) {
  if (n < 0) throw std::invalid_argument("Y4mWriter: a negative frame number");
  const unsigned char* picture = Picture(frame);
  const uint64_t picture_bytes = PackedSize(vi_);
  // With a 60-byte header, a 6-byte marker and 12-byte pictures, frame 2 starts at 60 + 2 * 18 =
  // 96. The cast keeps the product in 64 bits for long clips.
  const uint64_t at = header_bytes_ + static_cast<uint64_t>(n) * (sizeof kFrameHeader + picture_bytes);
  output_->WriteAt(at, kFrameHeader, sizeof kFrameHeader);
  output_->WriteAt(at + sizeof kFrameHeader, picture, picture_bytes);
}

void Y4mWriter::Reserve(int frames) {
  // A negative count would turn into a huge size in the unsigned cast.
  if (frames > 0)
    output_->Reserve(header_bytes_ + static_cast<uint64_t>(frames) * (sizeof kFrameHeader + PackedSize(vi_)));
}

// The result points into the frame or into buffer_, so it holds only while the frame lives and
// until the next call.
const unsigned char* Y4mWriter::Picture(const VideoFrame& frame) {
  if (IsPacked(frame, vi_)) return frame.GetReadPtr(PLANAR_Y);  // already laid out as the file stores it
  size_t total = 0;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const PlaneSize size = PlaneSizeOf(vi_, plane);
    if (size.height == 0) continue;
    if (frame.GetRowSize(plane) < size.row_size || frame.GetHeight(plane) < size.height)
      throw std::invalid_argument("Y4mWriter: the frame is smaller than the clip's format");
    total += static_cast<size_t>(size.row_size) * static_cast<size_t>(size.height);
  }
  // Reached only once every plane has passed the size check, so the copy below stays within the
  // source rows.
  buffer_.resize(total);
  unsigned char* to = buffer_.data();
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const PlaneSize size = PlaneSizeOf(vi_, plane);
    const unsigned char* row = frame.GetReadPtr(plane);
    // The source moves by pitch and the target by row size, which drops the padding: a 720-byte
    // row at pitch 768 leaves 48 bytes behind.
    for (int y = 0; y < size.height; ++y, row += frame.GetPitch(plane), to += size.row_size)
      std::memcpy(to, row, static_cast<size_t>(size.row_size));
  }
  return buffer_.data();
}

// The destructor does not call this, so the caller has to.
void Y4mWriter::Commit() { output_->Commit(); }

Y4mWriter::~Y4mWriter() = default;

Y4mWriter::Scan ScanOf(const VideoInfo& vi) {
  // Tested first, so a clip of separate fields is tagged progressive even when it also carries a
  // field order.
  if (vi.IsFieldBased()) return Y4mWriter::Scan::Progressive;
  if (vi.IsTFF()) return Y4mWriter::Scan::TopFirst;
  if (vi.IsBFF()) return Y4mWriter::Scan::BottomFirst;
  return Y4mWriter::Scan::Progressive;
}

}  // namespace frameserver
