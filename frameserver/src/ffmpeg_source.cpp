#include "ffmpeg_module.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ffmpeg_decoder.h"
#include "ffmpeg_decoding_passes.h"
#include "ffmpeg_frame_cache.h"
#include "ffmpeg_frame_record.h"
#include "ffmpeg_packet_index.h"
#include "ffmpeg_picture.h"
#include "frameserver/errors.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace frameserver {
namespace {

using namespace ffmpeg;

// How decoding from the key picture before the last one to the end goes.
enum class TailDecode { Clean, LastMissing, Fails };

// Threads on slices only, so a failure shows within a packet of its cause.
std::unique_ptr<StreamDecoder> TailDecoder(const std::string& path, int threads) {
  return std::make_unique<StreamDecoder>(path, StreamDecoder::Checking::Strict, threads,
                                         StreamDecoder::Buffers::Decoder, StreamDecoder::Threading::SlicesOnly);
}

// decoder: fresh from TailDecoder.
TailDecode DecodeTail(StreamDecoder& decoder, const PacketIndex& index, int64_t send_limit, int64_t* pictures) {
  const SeekPoint& from = index.keys.size() >= 2 ? index.keys[index.keys.size() - 2] : index.keys.front();
  decoder.SendPacketsBelow(send_limit);
  if (from.ordinal > 0 && !SeekTo(decoder, from, index)) return TailDecode::Clean;  // cannot judge
  // Pictures shown before the key picture sought to may miss references
  // from before the seek, and are decoded before it is shown: failures are
  // judged once it has been.
  bool judged = from.ordinal == 0;
  FramePtr picture = NewFrame();
  bool seen = false;
  TailDecode result = TailDecode::Clean;
  for (;;) {
    try {
      if (!decoder.Next(picture.get())) break;
      if (picture->pts != AV_NOPTS_VALUE) judged = true;
      if (picture->pts == index.last_picture_packet) seen = true;
      av_frame_unref(picture.get());
    } catch (const DecodeFailure&) {
      if (judged) {
        result = TailDecode::Fails;
        break;
      }
    }
  }
  if (result == TailDecode::Clean && !seen && send_limit > index.last_picture_packet) result = TailDecode::LastMissing;
  *pictures += decoder.PicturesDecoded();
  return result;
}

// True when the last picture of the stream is cut short: the end of the
// stream decodes with it missing or failing, and cleanly without it. Damage
// before the last picture is left to the first decode, which names its
// frame.
// decoder: fresh from TailDecoder, for the first of the two decodes.
bool LastPictureIsCut(const std::string& path, int threads, const PacketIndex& index,
                      std::unique_ptr<StreamDecoder> decoder, int64_t* pictures) {
  if (index.keys.empty() || index.last_picture_packet < 0) return false;
  if (DecodeTail(*decoder, index, INT64_MAX, pictures) == TailDecode::Clean) return false;
  decoder = TailDecoder(path, threads);
  return DecodeTail(*decoder, index, index.last_picture_packet, pictures) == TailDecode::Clean;
}

// Pictures of the first key picture's stretch that decode to nothing: in a
// stream cut out of a longer one, those shown before the key picture refer
// to pictures before the cut. head: the index as far as its second seek
// point; decoder: fresh. Meaningless where some pictures are coded as
// fields, which the whole index tells.
int64_t PicturesLostAtTheStart(StreamDecoder& decoder, const PacketIndex& head, int64_t* pictures) {
  const SeekPoint& first = head.keys.front();
  const int64_t end = head.keys[1].ordinal;
  decoder.SendPacketsBelow(end);
  if (first.ordinal > 0 && !SeekTo(decoder, first, head)) return 0;
  FramePtr picture = NewFrame();
  int64_t given = 0;
  while (decoder.Next(picture.get())) {
    if (picture->pts >= first.ordinal && picture->pts < end) ++given;
    av_frame_unref(picture.get());
  }
  *pictures += decoder.PicturesDecoded();
  return std::max<int64_t>(0, end - first.ordinal - given);
}

// What the decoder that serves the frames decoded while the clip was
// being opened.
struct EarlyDecode {
  std::unique_ptr<StreamDecoder> decoder;
  bool started = false;  // positioned at the first key picture, pictures below
  std::deque<FramePtr> pictures;
  std::optional<DecodeFailure> failure;  // of the picture after them
};

// Pictures decoded before the clip is open are held until it is: a few,
// and no more than half the cache.
constexpr size_t kEarlyPictures = 48;

size_t EarlyPictureLimit(const AVFrame& first, size_t cache_bytes) {
  const int bytes = av_image_get_buffer_size(static_cast<AVPixelFormat>(first.format), first.width, first.height, 1);
  if (bytes <= 0) return 1;
  return std::clamp<size_t>(cache_bytes / 2 / static_cast<size_t>(bytes), 1, kEarlyPictures);
}

// Runs its action when the scope is left, however it is left.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> action_;
};

std::string Line(const char* format, const std::string& path, long long a, long long b = 0) {
  char line[512];
  std::snprintf(line, sizeof line, format, path.c_str(), a, b);
  return line;
}

class FFmpegClip : public IClip {
 public:
  FFmpegClip(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings)
      : cache_(options.cache_bytes) {
    facts_.path = path;
    facts_.decoder_threads = options.decoder_threads;
    // Each step of the opening reads the file on a demuxer and decoder of
    // its own, and waits only for what it needs: the decoder that serves
    // the frames for nothing; the check of the stream's start for the first
    // two seek points, found early in the packet pass; the check of its end
    // for the whole index. Their own openings go beside the packet pass.
    // With more than one thread, the decoder that serves the frames starts
    // on them at once, as far as nothing the opening finds can change
    // them: the first key picture's stretch once the packet pass has found
    // it, then, with the whole index, all before the stretch whose end the
    // check of the stream's end judges.
    std::promise<std::optional<PacketIndex>> head_found;
    std::promise<const PacketIndex*> index_found;
    const std::shared_future<std::optional<PacketIndex>> head_seen = head_found.get_future();
    const std::shared_future<const PacketIndex*> index_seen = index_found.get_future();
    std::atomic<bool> early_enough{false};
    int64_t head_pictures = 0, tail_pictures = 0;
    // However the opening ends, the checks stop waiting before the futures
    // wait for them on the way out: the guard is made after the futures,
    // so it runs before they are destroyed, and before the launches, so it
    // also runs when a thread fails to start after others were started.
    std::future<EarlyDecode> opened;
    std::future<int64_t> first_lost;
    std::future<bool> last_cut;
    bool head_given = false, index_given = false;
    const auto give_head = [&](std::optional<PacketIndex> head) {
      if (!head_given) head_found.set_value(std::move(head));
      head_given = true;
    };
    const auto give_index = [&](const PacketIndex* index) {
      if (!index_given) index_found.set_value(index);
      index_given = true;
    };
    const ScopeExit release([&] {
      early_enough = true;
      give_head(std::nullopt);
      give_index(nullptr);
    });
    opened = std::async(std::launch::async, [&] {
      EarlyDecode early;
      // On one thread, everything is done on one thread.
      const bool ahead = facts_.decoder_threads != 1;
      early.decoder = std::make_unique<StreamDecoder>(
          path, StreamDecoder::Checking::Strict, facts_.decoder_threads,
          ahead ? StreamDecoder::Buffers::FramesAllocatedAhead : StreamDecoder::Buffers::Frames);
      const std::optional<PacketIndex>& head = ahead ? head_seen.get() : std::nullopt;
      if (!head || (head->first_key > 0 && !SeekTo(*early.decoder, head->keys.front(), *head))) return early;
      early.started = true;
      early.decoder->PauseBefore(head->keys[1].ordinal);
      size_t limit = kEarlyPictures;
      bool whole = false;
      try {
        while (!early_enough.load(std::memory_order_relaxed) && early.pictures.size() < limit) {
          FramePtr picture = NewFrame();
          if (early.decoder->Next(picture.get())) {
            if (early.pictures.empty()) limit = EarlyPictureLimit(*picture, options.cache_bytes);
            early.pictures.push_back(std::move(picture));
            continue;
          }
          if (!early.decoder->Paused() || whole) break;
          whole = true;
          const PacketIndex* index = index_seen.get();
          if (index == nullptr || index->keys.size() < 2) break;
          early.decoder->PauseBefore(std::max(head->keys[1].ordinal, index->keys[index->keys.size() - 2].ordinal));
        }
      } catch (const DecodeFailure& failure) {
        early.failure = failure;
      }
      return early;
    });
    first_lost = std::async(std::launch::async, [&]() -> int64_t {
      StreamDecoder decoder(path, StreamDecoder::Checking::Lenient, facts_.decoder_threads);
      const std::optional<PacketIndex>& found = head_seen.get();
      return found ? PicturesLostAtTheStart(decoder, *found, &head_pictures) : 0;
    });
    last_cut = std::async(std::launch::async, [&] {
      std::unique_ptr<StreamDecoder> decoder = TailDecoder(path, facts_.decoder_threads);
      const PacketIndex* found = index_seen.get();
      return found != nullptr &&
             LastPictureIsCut(path, facts_.decoder_threads, *found, std::move(decoder), &tail_pictures);
    });
    {
      OpenedFile file = OpenFile(path);
      facts_.index = IndexPackets(file.format.get(), file.stream, [&](const PacketIndex& head) { give_head(head); });
    }
    give_head(std::nullopt);
    const PacketIndex& index = facts_.index;
    if (index.pictures <= 0 || index.keys.empty()) throw InputError(path + ": the video stream holds no frame");
    give_index(&index);
    facts_.frames = static_cast<int>(std::min<int64_t>(index.pictures, INT32_MAX));
    std::vector<std::string> notes;
    const int64_t lost_or_fields = first_lost.get();
    const int64_t lost = index.fields ? 0 : lost_or_fields;
    const bool last_is_cut = last_cut.get();
    open_pictures_ += head_pictures + tail_pictures;
    early_enough = true;
    EarlyDecode early = opened.get();
    std::unique_ptr<StreamDecoder> decoder = std::move(early.decoder);
    decoder->Resume();
    if (lost > 0) {
      facts_.frames -= static_cast<int>(lost);
      notes.push_back(Line("%s: the stream starts with %lld pictures that refer to pictures before it; they are "
                           "left out",
                           path, lost));
    }
    if (last_is_cut) {
      facts_.send_limit = index.last_picture_packet;
      --facts_.frames;
      notes.push_back(Line("%s: the last picture (frame %lld) is cut short and dropped", path, facts_.frames));
    }
    // Judged by time, so a variable frame rate is no shortfall.
    if (index.stated_frames && *index.stated_frames > index.spanned_frames) {
      notes.push_back(Line("%s: the stream ends after %lld frames, where the container states %lld", path,
                           facts_.frames, *index.stated_frames));
    }
    if (facts_.frames <= 0) throw InputError(path + ": the video stream holds no frame");
    PlanFrames(lost);

    decoder->SendPacketsBelow(facts_.send_limit);
    if (!early.started && index.first_key > 0 && !SeekTo(*decoder, index.keys.front(), index)) {
      throw InputError(path + ": cannot find the first key picture");
    }
    if (early.pictures.empty()) {
      try {
        if (early.failure) throw *early.failure;
        FramePtr first = NewFrame();
        if (!decoder->Next(first.get())) throw InputError(path + ": the video stream holds no frame");
        early.pictures.push_back(std::move(first));
      } catch (const DecodeFailure& failure) {
        throw InputError(path + ": cannot decode frame 0: " + failure.reason);
      }
    }
    const AVFrame& first = *early.pictures.front();
    layout_ = std::make_unique<PictureLayout>(path, *decoder->Stream(), first, options.convert);
    vi_ = layout_->Info();
    vi_.num_frames = facts_.frames;
    if (index.VariableRate(facts_.send_limit != INT64_MAX)) {
      char line[512];
      std::snprintf(line, sizeof line, "%s: variable frame rate; frames are served in order at %u/%u frames/s",
                    path.c_str(), vi_.fps_numerator, vi_.fps_denominator);
      notes.push_back(line);
    }
    record_ = std::make_unique<FrameRecord>(facts_.frames, index.packets);
    // A frame let go may be decoded again, and is then checked against its
    // digest.
    cache_.WhenLettingGo([this](int n, const PVideoFrame& frame) {
      if (record_->WantsDigest(n)) record_->KeepDigest(n, Digest(*frame, vi_));
    });
    digest_ = std::make_unique<DigestPass>(facts_, *layout_, std::move(decoder), std::move(early.pictures),
                                           std::move(early.failure), *record_, cache_);
    for (auto& random : random_) random = std::make_unique<RandomAccess>(facts_, *layout_, *record_, cache_);
    if (warnings != nullptr) warnings->insert(warnings->end(), notes.begin(), notes.end());
  }

  // The frame each packet starts, from the packets' presentation order: the
  // pictures lost at the start are the first presented, a dropped last
  // picture moves those presented after it.
  void PlanFrames(int64_t lost) {
    const std::vector<int32_t>& presentation = facts_.index.presentation_of_packet;
    if (presentation.empty()) return;
    int64_t dropped = -1;
    if (facts_.send_limit != INT64_MAX) dropped = presentation[static_cast<size_t>(facts_.send_limit)];
    facts_.planned_frame_of_packet.assign(presentation.size(), -1);
    for (size_t o = 0; o < presentation.size(); ++o) {
      const int64_t p = presentation[o];
      if (p < 0 || static_cast<int64_t>(o) >= facts_.send_limit) continue;
      const int64_t frame = p - lost - (dropped >= 0 && p > dropped ? 1 : 0);
      if (frame >= 0 && frame < facts_.frames) facts_.planned_frame_of_packet[o] = static_cast<int32_t>(frame);
    }
  }

  // Safe from several threads: a frame already decoded comes from the cache
  // without waiting; the sequential decode and the seeking decoders each
  // serve one request at a time.
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    n = std::clamp(n, 0, vi_.num_frames - 1);
    for (;;) {
      if (PVideoFrame cached = cache_.Find(n)) return cached;
      if (n >= record_->Known() + kFarAhead && record_->PlanHolds() && !facts_.planned_frame_of_packet.empty()) {
        // Far beyond the sequential decode (a host looking at the end
        // first): found by a seek rather than by decoding all between.
        std::lock_guard<std::mutex> lock(random_mutex_);
        if (PVideoFrame cached = cache_.Find(n)) return cached;
        if (PVideoFrame frame = RandomFor(n).FetchAhead(n)) return frame;
      }
      if (n >= record_->Known()) {
        std::lock_guard<std::mutex> lock(digest_mutex_);
        if (n >= record_->Known()) return digest_->DecodeThrough(n);
        continue;
      }
      std::lock_guard<std::mutex> lock(random_mutex_);
      if (PVideoFrame cached = cache_.Find(n)) return cached;
      return RandomFor(n).Fetch(n);
    }
  }
  bool GetParity(int n) override { return vi_.IsTFF() ? n % 2 == 0 : false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  int64_t PicturesDecoded() {
    std::lock_guard<std::mutex> digest_lock(digest_mutex_);
    std::lock_guard<std::mutex> random_lock(random_mutex_);
    return open_pictures_ + digest_->PicturesDecoded() + random_[0]->PicturesDecoded() +
           random_[1]->PicturesDecoded();
  }

 private:
  // The seeking decoder that reaches n by decoding on, else the one used
  // longer ago: a host that keeps going back to a few early frames while
  // it walks forward then costs no seek on its way forward.
  RandomAccess& RandomFor(int n) {
    int chosen = random_[0]->ContinuesTo(n) ? 0 : random_[1]->ContinuesTo(n) ? 1 : 1 - last_random_;
    last_random_ = chosen;
    return *random_[static_cast<size_t>(chosen)];
  }

  // Requests further than this beyond the sequential decode seek ahead.
  static constexpr int kFarAhead = 64;

  ClipFacts facts_;
  FrameCache cache_;
  std::unique_ptr<PictureLayout> layout_;
  VideoInfo vi_;
  std::unique_ptr<FrameRecord> record_;
  std::mutex digest_mutex_;
  std::unique_ptr<DigestPass> digest_;
  std::mutex random_mutex_;
  std::array<std::unique_ptr<RandomAccess>, 2> random_;
  int last_random_ = 0;
  int64_t open_pictures_ = 0;
};

}  // namespace

namespace ffmpeg {

PClip OpenSource(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings) {
  av_log_set_level(AV_LOG_QUIET);
  return PClip(new FFmpegClip(path, options, warnings));
}

int64_t SourcePicturesDecoded(const PClip& clip) {
  auto* source = dynamic_cast<FFmpegClip*>(clip.get());
  return source == nullptr ? -1 : source->PicturesDecoded();
}

}  // namespace ffmpeg

}  // namespace frameserver
