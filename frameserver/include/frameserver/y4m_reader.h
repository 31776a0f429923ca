// YUV4MPEG2 files as clips.
#ifndef FRAMESERVER_Y4M_READER_H
#define FRAMESERVER_Y4M_READER_H

#include <string>

#include "video_filter_interface.h"

namespace frameserver {

// Largest width or height accepted; anything larger is taken for a corrupt
// header rather than a picture.
constexpr int kMaxY4mSide = 16384;

// Opens a y4m file as a clip; "-" is standard input, spooled to a temporary
// file that is removed at exit. Throws InputError for malformed input.
//
// Formats: 4:2:0 (C420, C420jpeg, C420paldv, C420mpeg2 or no C tag) is YV12;
// C422 is YV16, C444 is YV24, Cmono is Y8. Interlacing: It sets IT_TFF, Ib
// IT_BFF; Ip, Im, I? and no I tag give a progressive clip. Frames are read
// from the file as they are asked for (never mapped, never read whole), and
// may be asked for from several threads at once; frame numbers below 0 or
// past the end answer the first or the last frame. A file cut short after it
// was opened fails the frames it lost with an InputError ("changed while
// being read"), also noted with NoteSourceFailure.
PClip OpenY4m(const std::string& path);

// What a y4m header said beyond the clip's VideoInfo.
struct Y4mDetails {
  std::string colour_space;         // the C tag's value, "420jpeg" when absent
  std::string aspect;               // the A tag's value, "N:D"; empty when absent
  bool mixed_interlacing = false;   // Im: frames flag their own scan; read as progressive
};
// The details of a clip made by OpenY4m; nullptr for any other clip.
const Y4mDetails* Y4mDetailsOf(const PClip& clip);

}  // namespace frameserver

#endif
