#include "ffmpeg_packet_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "ffmpeg_decoder.h"

namespace frameserver::ffmpeg {
namespace {

// Halves of a picture in an MPEG-1/2 packet: a frame picture counts two, a
// field picture one (its picture coding extension says which).
int MpegPictureHalves(const uint8_t* data, int size) {
  int halves = 0;
  int current = 0;  // halves of the picture whose header was seen last
  for (int i = 0; i + 6 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const uint8_t code = data[i + 3];
    if (code == 0x00) {
      halves += current;
      current = 2;
    } else if (code == 0xB5 && current != 0 && (data[i + 4] >> 4) == 8) {
      const int structure = data[i + 6] & 3;
      if (structure == 1 || structure == 2) current = 1;
    }
    i += 3;
  }
  return halves + current;
}

// Where an MPEG-1/2 packet's picture stands in presentation order: its
// temporal reference counts from the last GOP header.
struct MpegPicture {
  bool gop_header = false;
  int temporal_reference = -1;
};

MpegPicture MpegPictureStart(const uint8_t* data, int size) {
  MpegPicture picture;
  for (int i = 0; i + 5 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (data[i + 3] == 0xB8) {
      picture.gop_header = true;
    } else if (data[i + 3] == 0x00) {
      picture.temporal_reference = (data[i + 4] << 2) | (data[i + 5] >> 6);
      return picture;
    }
    i += 3;
  }
  return picture;
}

// Demuxers whose byte positions can be sought straight to.
bool SeeksByBytes(const AVInputFormat& format) {
  static const char* const kByteSeekable[] = {"mpeg", "mpegts", "mpegvideo", "mpeg1video", "h264", "hevc", "m4v"};
  for (const char* name : kByteSeekable) {
    if (std::strcmp(format.name, name) == 0) return true;
  }
  return false;
}

AVRational RateOf(const AVStream& stream) {
  if (stream.avg_frame_rate.num > 0 && stream.avg_frame_rate.den > 0) return stream.avg_frame_rate;
  if (stream.r_frame_rate.num > 0 && stream.r_frame_rate.den > 0) return stream.r_frame_rate;
  return {25, 1};
}

std::optional<int64_t> StatedFrames(const AVFormatContext& format, const AVStream& stream) {
  if (stream.nb_frames > 0) return stream.nb_frames;
  // Durations estimated from the bit rate or measured from the stream's own
  // last timestamps state nothing the stream does not.
  if (format.duration_estimation_method != AVFMT_DURATION_FROM_STREAM) return std::nullopt;
  double seconds = 0.0;
  if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
  } else {
    return std::nullopt;
  }
  return std::llround(seconds * av_q2d(RateOf(stream)));
}

// One frame's duration in the stream's time base.
double FrameDuration(const AVStream& stream) { return av_q2d(av_inv_q(RateOf(stream))) / av_q2d(stream.time_base); }

}  // namespace

const SeekPoint* PacketIndex::KeyAtOrBefore(int64_t ordinal) const {
  auto after = std::upper_bound(keys.begin(), keys.end(), ordinal,
                                [](int64_t o, const SeekPoint& key) { return o < key.ordinal; });
  return after == keys.begin() ? nullptr : &*(after - 1);
}

int PacketIndex::KeyAt(int64_t ordinal) const {
  const SeekPoint* key = KeyAtOrBefore(ordinal);
  return key != nullptr && key->ordinal == ordinal ? static_cast<int>(key - keys.data()) : -1;
}

bool PacketIndex::VariableRate(bool without_last_picture) const {
  std::vector<int64_t> times = presentation;
  if (without_last_picture) {
    auto last = std::find(times.begin(), times.end(), last_picture_pts);
    if (last != times.end()) times.erase(last);
  }
  // A gap before the last picture alone is pictures cut away with the end
  // of the file, not a rate.
  if (times.size() >= 2) times.pop_back();
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = static_cast<double>(times[i] - times[i - 1]);
    if (std::fabs(gap - frame_duration) > 0.1 * frame_duration + 1.0) return true;
  }
  return false;
}

PacketIndex IndexPackets(AVFormatContext* format, int stream_index,
                         const std::function<void(const PacketIndex&)>& first_stretch) {
  AVStream& stream = *format->streams[stream_index];
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodecID codec = stream.codecpar->codec_id;
  const bool mpeg = codec == AV_CODEC_ID_MPEG1VIDEO || codec == AV_CODEC_ID_MPEG2VIDEO;

  PacketIndex index;
  index.by_bytes = SeeksByBytes(*format->iformat);
  std::vector<int64_t> presentation;
  bool every_pts = true;
  bool fields = false;
  int64_t halves = 0;
  int64_t halves_before_key = 0;  // pictures before the first key cannot be decoded
  int64_t last_pos = -1;
  int64_t first_at_pos = 0;
  // Each picture's place in presentation order: (packet, order key).
  std::vector<std::pair<int64_t, int64_t>> order;
  bool orderable = true;
  int64_t gop = 0;
  PacketPtr packet = NewPacket();
  // A read error ends the packets as the end of the file does: a stream cut
  // short is judged by its length, damage by its decoding.
  while (av_read_frame(format, packet.get()) >= 0) {
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int64_t ordinal = index.packets++;
    // A packet that begins inside the container unit of the one before has
    // no position of its own; a seek goes to that unit.
    if (packet->pos >= 0 && packet->pos != last_pos) {
      first_at_pos = ordinal;
      last_pos = packet->pos;
    }
    const int packet_halves = mpeg ? MpegPictureHalves(packet->data, packet->size) : (packet->size > 0 ? 2 : 0);
    if (packet_halves == 1) fields = true;
    const bool starts_picture = packet_halves > 0 && halves % 2 == 0;

    halves += packet_halves;
    if (starts_picture) {
      index.last_picture_packet = ordinal;
      index.last_picture_pts = packet->pts;
      if (index.first_key < 0 && (packet->flags & AV_PKT_FLAG_KEY) == 0) {
        av_packet_unref(packet.get());
        continue;
      }
      if (packet->pts == AV_NOPTS_VALUE) every_pts = false;
      else presentation.push_back(packet->pts);
      if (mpeg) {
        const MpegPicture picture = MpegPictureStart(packet->data, packet->size);
        if (picture.gop_header) ++gop;
        if (picture.temporal_reference < 0) orderable = false;
        order.emplace_back(ordinal, gop * 1024 + picture.temporal_reference);
      } else {
        if (packet->pts == AV_NOPTS_VALUE) orderable = false;
        order.emplace_back(ordinal, packet->pts);
      }
    }
    if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && starts_picture) {
      if (index.first_key < 0) {
        index.first_key = ordinal;
        halves_before_key = halves - packet_halves;
      }
      SeekPoint key;
      key.ordinal = ordinal;
      key.pos = last_pos;
      key.first_at_pos = first_at_pos;
      key.pts = packet->pts;
      const bool usable = index.by_bytes ? key.pos >= 0 : key.pts != AV_NOPTS_VALUE;
      if (usable) index.keys.push_back(key);
      if (usable && index.keys.size() == 2 && first_stretch) first_stretch(index);
    }
    av_packet_unref(packet.get());
  }
  index.pictures = index.first_key < 0 ? 0 : (halves - halves_before_key) / 2;
  index.stated_frames = StatedFrames(*format, stream);
  std::sort(presentation.begin(), presentation.end());
  index.frame_duration = FrameDuration(stream);
  index.spanned_frames = index.pictures;
  if (every_pts && !presentation.empty()) {
    const double span = static_cast<double>(presentation.back() - presentation.front()) / index.frame_duration;
    index.spanned_frames = std::max<int64_t>(index.pictures, std::llround(span) + 1);
  }
  index.fields = fields;
  if (every_pts && !fields) index.presentation = std::move(presentation);
  if (orderable && !fields && !order.empty()) {
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = 1; i < order.size() && orderable; ++i) orderable = order[i].second != order[i - 1].second;
  }
  if (orderable && !fields && !order.empty()) {
    index.presentation_of_packet.assign(static_cast<size_t>(index.packets), -1);
    for (size_t i = 0; i < order.size(); ++i) {
      index.presentation_of_packet[static_cast<size_t>(order[i].first)] = static_cast<int32_t>(i);
    }
  }
  return index;
}

}  // namespace frameserver::ffmpeg
