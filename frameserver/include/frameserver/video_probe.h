// Telling a video from the other things FFmpeg can read as pictures.
#ifndef FRAMESERVER_VIDEO_PROBE_H
#define FRAMESERVER_VIDEO_PROBE_H

#include <optional>
#include <string>

namespace frameserver {

// Why path is not a video although FFmpeg would read it as pictures: "a text
// file, not a video" (its text renderer makes a 640x400 picture of any text
// file), "an image, not a video" (a still picture format). nullopt when the
// file is read as anything else, or cannot be read at all: opening it then
// says why.
std::optional<std::string> NotAVideo(const std::string& path);

// What to say of a clip of one frame, which is a picture, not a video.
inline constexpr char kOnePicture[] = "one picture, not a video";

}  // namespace frameserver

#endif
