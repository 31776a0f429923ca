// Writing clips as YUV4MPEG2.
#ifndef FRAMESERVER_Y4M_WRITER_H
#define FRAMESERVER_Y4M_WRITER_H

#include <memory>
#include <string>

#include "video_filter_interface.h"

namespace frameserver {

class Y4mWriter {
 public:
  enum class Scan { Progressive, TopFirst, BottomFirst };

  // path "-" writes to standard output. A file is written under a temporary name in the same
  // directory and renamed by Commit(); without Commit the destructor removes it (no partial output).
  // Throws InputError when the file cannot be created or vi is not a planar
  // YUV layout.
  Y4mWriter(const std::string& path, const VideoInfo& vi, Scan scan);
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  void Write(const VideoFrame& frame);  // throws InputError on a write failure (disk full, closed pipe)
  void Commit();
  ~Y4mWriter();

 private:
  class Sink;
  std::unique_ptr<Sink> sink_;
  VideoInfo vi_;
};

// The scan a clip's image-type bits ask for.
Y4mWriter::Scan ScanOf(const VideoInfo& vi);

}  // namespace frameserver

#endif
