#include "ffmpeg_module.h"

#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

namespace frameserver {
namespace {

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

namespace ffmpeg {

std::optional<std::string> ProbeNotAVideo(const std::string& path) {
  // The same choice of reader that opening the file makes. FFmpeg's own
  // notes on its guesses are not ours to print (the source silences them too).
  av_log_set_level(AV_LOG_QUIET);
  AVIOContext* io = nullptr;
  if (avio_open(&io, path.c_str(), AVIO_FLAG_READ) < 0) return std::nullopt;
  const AVInputFormat* format = nullptr;
  const int status = av_probe_input_buffer2(io, &format, path.c_str(), nullptr, 0, 0);
  avio_closep(&io);
  if (status < 0 || format == nullptr) return std::nullopt;
  const std::string_view name = format->name;
  if (name == "tty") return std::string("a text file, not a video");
  // Still formats: one file per picture ("image2"), or one picture read as a
  // stream ("png_pipe", "jpeg_pipe", ...).
  if (name == "image2" || EndsWith(name, "_pipe")) return std::string("an image, not a video");
  return std::nullopt;
}

}  // namespace ffmpeg
}  // namespace frameserver
