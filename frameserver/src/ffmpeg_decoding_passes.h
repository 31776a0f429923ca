// The two ways a frame of a compressed clip is decoded: the first,
// sequential pass that records each frame, and the random access that seeks
// to a key picture and checks every frame against that record.
#ifndef FRAMESERVER_SRC_FFMPEG_DECODING_PASSES_H
#define FRAMESERVER_SRC_FFMPEG_DECODING_PASSES_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg_decoder.h"
#include "ffmpeg_frame_cache.h"
#include "ffmpeg_frame_record.h"
#include "ffmpeg_packet_index.h"
#include "ffmpeg_picture.h"

namespace frameserver::ffmpeg {

// What both passes read: fixed once the clip is open.
struct ClipFacts {
  std::string path;
  PacketIndex index;
  int frames = 0;
  // Packets from here on are not decoded (a picture cut short at the end).
  int64_t send_limit = INT64_MAX;
  // The frame each packet starts, as its presentation order plans it;
  // empty where the packets do not say.
  std::vector<int32_t> planned_frame_of_packet;
  int decoder_threads = 0;  // see FFmpegSourceOptions

  int PlannedFrame(int64_t ordinal) const {
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= planned_frame_of_packet.size()) return -1;
    return planned_frame_of_packet[static_cast<size_t>(ordinal)];
  }
};

// Positions decoder at seek point key; false if the container went
// elsewhere.
bool SeekTo(StreamDecoder& decoder, const SeekPoint& key, const PacketIndex& index);

// The strict, sequential decode: frame n is the n-th picture. Not safe from
// several threads; the clip serialises it.
class DigestPass {
 public:
  // early: the first pictures decoder gave, in order (at least one);
  // early_failure: how decoding the picture after them failed, if it did.
  DigestPass(const ClipFacts& facts, const PictureLayout& layout, std::unique_ptr<StreamDecoder> decoder,
             std::deque<FramePtr> early, std::optional<DecodeFailure> early_failure, FrameRecord& record,
             FrameCache& cache);

  // Decodes on until frame n is recorded; returns frame n. Throws
  // InputError naming the frame that cannot be decoded.
  PVideoFrame DecodeThrough(int n);

  int64_t PicturesDecoded() const { return decoder_ ? decoder_->PicturesDecoded() : 0; }

 private:
  PVideoFrame Take(AVFrame& picture);

  const ClipFacts& facts_;
  const PictureLayout& layout_;
  std::unique_ptr<StreamDecoder> decoder_;
  FrameRecord& record_;
  FrameCache& cache_;
  PictureConverter converter_;
  std::deque<FramePtr> early_;
  std::optional<DecodeFailure> early_failure_;
  FramePtr picture_;
  std::string failure_;  // repeated to every later request
};

// Frames already recorded, found again by seeking. Not safe from several
// threads; the clip serialises it.
class RandomAccess {
 public:
  RandomAccess(const ClipFacts& facts, const PictureLayout& layout, FrameRecord& record, FrameCache& cache);

  // Frame n (below record.Known()), checked against its digest. Throws
  // InputError when no decode gives it again.
  PVideoFrame Fetch(int n);

  // Frame n, beyond the sequential decode, found by seeking with the
  // packets' plan; its digest is checked when the sequential decode gets
  // there. A null frame when the plan does not find it.
  PVideoFrame FetchAhead(int n);

  int64_t PicturesDecoded() const { return decoded_before_ + (decoder_ ? decoder_->PicturesDecoded() : 0); }
  // True when frame n is reached by decoding on from where the decoder is.
  bool ContinuesTo(int n) const;

 private:
  // Decodes forward until frame n; caches every checked frame on the way
  // (ahead: also frames beyond the sequential decode, by the plan).
  PVideoFrame DecodeUpTo(int n, bool ahead = false);
  // The decoder is set before a key picture from which frame n decodes;
  // back is how many seek points further back to start.
  bool Position(int n, int back);
  void Reopen();

  const ClipFacts& facts_;
  const PictureLayout& layout_;
  FrameRecord& record_;
  FrameCache& cache_;
  PictureConverter converter_;
  std::unique_ptr<StreamDecoder> decoder_;
  FramePtr picture_;
  bool positioned_ = false;
  int last_ = -1;  // latest frame the decoder gave since it was positioned
  int ahead_from_ = INT32_MAX;  // frames from here decode whole by the plan
  int64_t decoded_before_ = 0;
};

}  // namespace frameserver::ffmpeg

#endif
