// What the packets of a video stream say without decoding them: how many
// pictures they hold and where the key pictures begin.
#ifndef FRAMESERVER_SRC_FFMPEG_PACKET_INDEX_H
#define FRAMESERVER_SRC_FFMPEG_PACKET_INDEX_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace frameserver::ffmpeg {

// Where decoding can start: a key packet, found again by the byte position
// of the container unit it begins in (the first packet that begins there is
// numbered first_at_pos) or, where bytes mean nothing to the container, by its
// presentation time.
struct SeekPoint {
  int64_t ordinal = 0;
  int64_t pos = -1;
  int64_t first_at_pos = 0;
  int64_t pts = AV_NOPTS_VALUE;
};

struct PacketIndex {
  int64_t packets = 0;   // packets of the video stream, in decoding order
  int64_t pictures = 0;  // pictures they hold (two field pictures make one)
  int64_t first_key = -1;
  // Number of the packet that starts the last picture.
  int64_t last_picture_packet = -1;
  std::vector<SeekPoint> keys;  // in decoding order
  bool by_bytes = true;         // false: seek by presentation time
  bool fields = false;          // some pictures are coded as two fields
  // Frames the container's header states, where it states any, and the
  // frames the stream's own presentation times span (its picture count
  // where they are missing).
  std::optional<int64_t> stated_frames;
  int64_t spanned_frames = 0;
  // Presentation time of every picture, sorted; empty where one is missing
  // or field pictures make them irregular.
  std::vector<int64_t> presentation;
  int64_t last_picture_pts = AV_NOPTS_VALUE;
  // Each picture's number in presentation order from the first key picture
  // (-1 for a packet that starts none), read from MPEG-1/2 temporal
  // references or presentation times; empty where they are missing or
  // ambiguous.
  std::vector<int32_t> presentation_of_packet;
  double frame_duration = 1.0;  // in the stream's time base

  // The last seek point at or before packet ordinal; nullptr if none.
  const SeekPoint* KeyAtOrBefore(int64_t ordinal) const;
  // The number of the seek point at packet ordinal, or -1.
  int KeyAt(int64_t ordinal) const;
  // True when the gaps between presentation times stray from one frame
  // duration; without the last picture if it is left out.
  bool VariableRate(bool without_last_picture) const;
};

// Reads every packet of the video stream of format (just opened, nothing
// read yet) without decoding. A read error ends the packets as the end of
// the file does. first_stretch, if given, is called once the first two seek
// points are found, with the index so far (its keys, by_bytes and
// first_key are final), so that work on the stream's start can go on beside
// the rest of the pass.
PacketIndex IndexPackets(AVFormatContext* format, int stream,
                         const std::function<void(const PacketIndex&)>& first_stretch = {});

}  // namespace frameserver::ffmpeg

#endif
