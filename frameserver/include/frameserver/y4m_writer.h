// Writing clips as YUV4MPEG2.
#ifndef FRAMESERVER_Y4M_WRITER_H
#define FRAMESERVER_Y4M_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frameserver/output_file.h"
#include "frameserver/y4m_reader.h"
#include "video_filter_interface.h"

namespace frameserver {

class Y4mWriter {
 public:
  enum class Scan { Progressive, TopFirst, BottomFirst };

  // Writes into output, which the caller made before the work began and
  // keeps until the writer is gone; Commit commits it. like, when given,
  // is the y4m input the clip was made from: its pixel aspect (A) and its
  // chroma siting (C) carry over where they fit the written format (encoders
  // downstream rely on both). Throws InputError when vi is not a planar YUV
  // layout, OutputError when the header cannot be written.
  Y4mWriter(OutputFile& output, const VideoInfo& vi, Scan scan, const Y4mDetails* like = nullptr);
  // As above, into an OutputFile of its own for path ("-" is standard
  // output). Without Commit the target is left as it was.
  Y4mWriter(const std::string& path, const VideoInfo& vi, Scan scan, const Y4mDetails* like = nullptr);
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;
  ~Y4mWriter();

  void Write(const VideoFrame& frame);  // throws OutputError on a write failure (disk full, closed pipe)
  // Writes frame n in its place, whatever was written before: every frame
  // takes the same bytes, so frames made out of order need not wait for the
  // ones before them. Only where the output WritesAtOffsets, and not mixed
  // with Write; Commit once every frame is in.
  void WriteAt(int n, const VideoFrame& frame);
  bool WritesAtOffsets() const { return output_->WritesAtOffsets(); }
  // Sets aside room in the file for `frames` frames (see OutputFile::Reserve).
  void Reserve(int frames);
  void Commit();

 private:
  void WriteHeader(Scan scan, const Y4mDetails* like);
  // The frame's picture as the file stores it: the frame's own bytes where
  // it is packed, else a copy in buffer_.
  const unsigned char* Picture(const VideoFrame& frame);

  static constexpr unsigned char kFrameHeader[] = {'F', 'R', 'A', 'M', 'E', '\n'};

  std::unique_ptr<OutputFile> owned_;
  OutputFile* output_;
  VideoInfo vi_;
  std::vector<unsigned char> buffer_;  // one frame as written, kept between frames
  uint64_t header_bytes_ = 0;
};

// The scan a clip's image-type bits ask for.
Y4mWriter::Scan ScanOf(const VideoInfo& vi);

}  // namespace frameserver

#endif
