/*
 * Describes a video file as text or JSON: size, rate, length, field order and pixel format. Most
 * of it comes from the clip's VideoInfo; Y4mDetails adds what VideoInfo does not hold, and may be
 * null, so each use of it is guarded. Both output forms share the helpers for format and field
 * order, which keeps their wording the same.
 */
#include <cstdio>
#include <string>

#include "commands.h"
#include "frameserver/y4m_reader.h"
#include "json_output.h"
#include "pipeline.h"

namespace cli {
namespace {

std::string FormatName(const VideoInfo& vi) {
  if (vi.Is(VideoInfo::CS_YV12)) return "YV12 (planar 4:2:0)";
  if (vi.Is(VideoInfo::CS_I420)) return "I420 (planar 4:2:0)";
  if (vi.Is(VideoInfo::CS_YV16)) return "YV16 (planar 4:2:2)";
  if (vi.Is(VideoInfo::CS_YV24)) return "YV24 (planar 4:4:4)";
  if (vi.Is(VideoInfo::CS_Y8)) return "Y8 (luma only)";
  return "unknown";
}

// A stated field order wins over the mixed flag, which is looked at just for clips that report
// neither order.
std::string FieldOrderName(const VideoInfo& vi, const frameserver::Y4mDetails* details) {
  if (vi.IsTFF()) return "top field first";
  if (vi.IsBFF()) return "bottom field first";
  if (details && details->mixed_interlacing) return "progressive (mixed in the file, read as progressive)";
  return "progressive";
}

// Short keys for programs to match on. A mixed file gives "progressive" here too; InfoJson tells
// it apart through mixed_interlacing.
const char* FieldOrderKey(const VideoInfo& vi) {
  if (vi.IsTFF()) return "tff";
  if (vi.IsBFF()) return "bff";
  return "progressive";
}

JsonObject InfoJson(const std::string& file, const VideoInfo& vi, const frameserver::Y4mDetails* details) {
  // The cast avoids integer division: 30000/1001 would otherwise give 29 instead of about 29.97.
  const double rate = static_cast<double>(vi.fps_numerator) / vi.fps_denominator;
  JsonObject json;
  json["file"] = file;
  json["width"] = vi.width;
  json["height"] = vi.height;
  json["rate"] = {{"numerator", vi.fps_numerator}, {"denominator", vi.fps_denominator}, {"frames_per_second", rate}};
  json["frames"] = vi.num_frames;
  // A rate of zero gives a length of 0 instead of a division by zero; 50 frames at 25/1 give 2.0.
  json["seconds"] = rate > 0.0 ? vi.num_frames / rate : 0.0;
  json["field_order"] = FieldOrderKey(vi);
  json["field_order_text"] = FieldOrderName(vi, details);
  json["format"] = FormatName(vi);
  json["colour_space"] = details ? JsonObject(details->colour_space) : JsonObject(nullptr);
  json["mixed_interlacing"] = details != nullptr && details->mixed_interlacing;
  return json;
}

}  // namespace

int InfoCommand(const Options& options) {
  const std::string& path = options.inputs.at(0);
  const PClip clip = OpenVideoFile(path, options);
  const VideoInfo& vi = clip->GetVideoInfo();
  const frameserver::Y4mDetails* details = frameserver::Y4mDetailsOf(clip);
  const double rate = static_cast<double>(vi.fps_numerator) / vi.fps_denominator;
  if (options.json) {
    PrintJson(InfoJson(path == "-" ? "stdin" : path, vi, details));
    return 0;
  }

  std::printf("file:        %s\n", path == "-" ? "stdin" : path.c_str());
  std::printf("size:        %dx%d\n", vi.width, vi.height);
  std::printf("rate:        %u/%u (%.6g frames/s)\n", vi.fps_numerator, vi.fps_denominator, rate);
  std::printf("frames:      %d (%.3f s)\n", vi.num_frames, rate > 0.0 ? vi.num_frames / rate : 0.0);
  std::printf("field order: %s\n", FieldOrderName(vi, details).c_str());
  std::string format = FormatName(vi);
  // C is the tag that carries the colour space in a Y4M header, so a file tagged 420jpeg reads
  // "YV12 (planar 4:2:0), C420jpeg".
  if (details) format += ", C" + details->colour_space;
  std::printf("format:      %s\n", format.c_str());
  return 0;
}

}  // namespace cli
