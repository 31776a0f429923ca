#include "ffmpeg_decoding_passes.h"

#include <mutex>

#include "frameserver/errors.h"

namespace frameserver::ffmpeg {
namespace {

// Requests this close after the decoder's position are decoded forward
// rather than found by a seek.
constexpr int kForwardReach = 48;

}  // namespace

bool SeekTo(StreamDecoder& decoder, const SeekPoint& key, const PacketIndex& index) {
  return index.by_bytes ? decoder.SeekToByte(key.pos, key.first_at_pos, key.ordinal)
                        : decoder.SeekToTime(key.pts, key.ordinal);
}

DigestPass::DigestPass(const ClipFacts& facts, const PictureLayout& layout, std::unique_ptr<StreamDecoder> decoder,
                       std::deque<FramePtr> early, std::optional<DecodeFailure> early_failure, FrameRecord& record,
                       FrameCache& cache)
    : facts_(facts),
      layout_(layout),
      decoder_(std::move(decoder)),
      record_(record),
      cache_(cache),
      converter_(layout),
      early_(std::move(early)),
      early_failure_(std::move(early_failure)),
      picture_(NewFrame()) {}

PVideoFrame DigestPass::Take(AVFrame& picture) {
  const int n = record_.Known();
  if (!layout_.Fits(picture)) {
    throw InputError(facts_.path + ": the picture size or format changes at frame " + std::to_string(n));
  }
  PVideoFrame frame = converter_.Convert(picture);
  const int key = picture.key_frame ? facts_.index.KeyAt(picture.pts) : -1;
  if (facts_.PlannedFrame(picture.pts) != n) record_.PlanFailed();
  std::optional<uint64_t> digest;
  if (const std::optional<uint64_t> ahead = record_.Ahead(n)) {
    digest = Digest(*frame, layout_.Info());
    if (*ahead != *digest) {
      throw InputError(facts_.path + ": frame " + std::to_string(n) +
                       " decodes differently after a seek: the stream is damaged");
    }
  }
  // Kept before it is recorded: a recorded frame is either kept or has its
  // digest.
  cache_.Store(n, frame);
  record_.Add(digest, picture.pts, key);
  return frame;
}

PVideoFrame DigestPass::DecodeThrough(int n) {
  if (!failure_.empty()) throw InputError(failure_);
  PVideoFrame result;
  try {
    while (record_.Known() <= n) {
      const int next = record_.Known();
      const bool early = !early_.empty();
      if (!early && early_failure_) {
        const DecodeFailure failure = *early_failure_;
        early_failure_.reset();
        throw failure;
      }
      AVFrame* picture = early ? early_.front().get() : picture_.get();
      if (!early && !decoder_->Next(picture)) {
        throw InputError(facts_.path + ": cannot decode frame " + std::to_string(next) +
                         ": the stream gives no picture for it");
      }
      if (picture->pts != AV_NOPTS_VALUE) {  // else decoded before the key picture sought to
        PVideoFrame frame = Take(*picture);
        if (next == n) result = frame;
      }
      av_frame_unref(picture);
      if (early) early_.pop_front();
    }
  } catch (const DecodeFailure& failure) {
    failure_ = facts_.path + ": cannot decode frame " + std::to_string(record_.Known()) + ": " + failure.reason;
    NoteSourceFailure(failure_);
    throw InputError(failure_);
  } catch (const InputError& error) {
    failure_ = error.what();
    NoteSourceFailure(failure_);
    throw;
  }
  return result;
}

RandomAccess::RandomAccess(const ClipFacts& facts, const PictureLayout& layout, FrameRecord& record,
                           FrameCache& cache)
    : facts_(facts), layout_(layout), record_(record), cache_(cache), converter_(layout), picture_(NewFrame()) {}

void RandomAccess::Reopen() {
  if (decoder_) decoded_before_ += decoder_->PicturesDecoded();
  decoder_ = std::make_unique<StreamDecoder>(facts_.path, StreamDecoder::Checking::Lenient, facts_.decoder_threads,
                                             StreamDecoder::Buffers::Frames);
  decoder_->SendPacketsBelow(facts_.send_limit);
  const PacketIndex& index = facts_.index;
  if (index.first_key > 0 && !SeekTo(*decoder_, index.keys.front(), index)) {
    throw InputError(facts_.path + ": cannot find the first key picture again");
  }
  positioned_ = true;
  last_ = -1;
  ahead_from_ = 0;
}

bool RandomAccess::Position(int n, int back) {
  // Seek points are recorded per frame; the one for n is the latest at or
  // before it (pictures presented before their key picture but decoded after
  // it lie before it, and decode from the previous one).
  int key_frame = n;
  for (;; --key_frame) {
    while (key_frame >= 0 && record_.SeekKey(key_frame) < 0) --key_frame;
    if (key_frame < 0 || back == 0) break;
    --back;
  }
  if (key_frame <= 0) {
    Reopen();
    return true;
  }
  if (!decoder_) Reopen();
  const SeekPoint& key = facts_.index.keys[static_cast<size_t>(record_.SeekKey(key_frame))];
  positioned_ = SeekTo(*decoder_, key, facts_.index);
  last_ = -1;
  ahead_from_ = INT32_MAX;
  return positioned_;
}

PVideoFrame RandomAccess::DecodeUpTo(int n, bool ahead) {
  while (decoder_->Next(picture_.get())) {
    int m = record_.FrameOfPacket(picture_->pts);
    const bool recorded = m >= 0;
    if (!recorded && ahead) {
      // Pictures shown before the key picture sought to may refer to
      // pictures before it.
      m = facts_.PlannedFrame(picture_->pts);
      if (m < record_.Known() || m < ahead_from_) m = -1;
    }
    if (m < 0) {
      av_frame_unref(picture_.get());
      continue;
    }
    if (m > last_) last_ = m;
    PVideoFrame frame = m == n ? PVideoFrame() : cache_.Find(m);
    if (!frame && !IsDamaged(*picture_) && layout_.Fits(*picture_)) {
      frame = converter_.Convert(*picture_);
      const uint64_t digest = Digest(*frame, layout_.Info());
      // A picture that differs from the first decode (a reference was
      // missing after the seek) is not served.
      if (recorded ? record_.Digest(m) == digest : !record_.Ahead(m) || *record_.Ahead(m) == digest) {
        if (!recorded) record_.AddAhead(m, digest);
        cache_.Store(m, frame);
      } else {
        frame = PVideoFrame();
      }
    }
    av_frame_unref(picture_.get());
    if (m == n) return frame;
    if (m > n) return PVideoFrame();
  }
  positioned_ = false;
  return PVideoFrame();
}

bool RandomAccess::ContinuesTo(int n) const { return positioned_ && n > last_ && n - last_ <= kForwardReach; }

PVideoFrame RandomAccess::FetchAhead(int n) {
  if (!ContinuesTo(n)) {
    // The latest key picture planned at or before n.
    const PacketIndex& index = facts_.index;
    const SeekPoint* from = nullptr;
    for (const SeekPoint& key : index.keys) {
      const int planned = facts_.PlannedFrame(key.ordinal);
      if (planned >= 0 && planned <= n) from = &key;
      if (planned > n) break;
    }
    if (from == nullptr) return PVideoFrame();
    if (!decoder_) Reopen();
    positioned_ = SeekTo(*decoder_, *from, index);
    last_ = -1;
    ahead_from_ = facts_.PlannedFrame(from->ordinal);
    if (!positioned_) return PVideoFrame();
  }
  return DecodeUpTo(n, true);
}

PVideoFrame RandomAccess::Fetch(int n) {
  if (!ContinuesTo(n)) {
    // Close after a key picture, start one key picture earlier: the frames
    // just before n are then decoded too, which small backward steps use.
    const int key = [&] {
      int k = n;
      while (k > 0 && record_.SeekKey(k) < 0) --k;
      return k;
    }();
    Position(n, n - key < 2 ? 1 : 0);
  }
  if (positioned_) {
    if (PVideoFrame frame = DecodeUpTo(n)) return frame;
  }
  // Start further back: the container landed late, or a reference lies
  // before the key picture.
  for (int back = 1; back <= 2; ++back) {
    if (Position(n, back)) {
      if (PVideoFrame frame = DecodeUpTo(n)) return frame;
    }
  }
  // Decoding from the start is how the frame was recorded.
  Reopen();
  if (PVideoFrame frame = DecodeUpTo(n)) return frame;
  const std::string message = facts_.path + ": frame " + std::to_string(n) + " cannot be decoded again";
  NoteSourceFailure(message);
  throw InputError(message);
}

}  // namespace frameserver::ffmpeg
