// Making a clip's next frames before they are asked for.
#ifndef FRAMESERVER_PREFETCH_H
#define FRAMESERVER_PREFETCH_H

#include "video_filter_interface.h"

namespace frameserver {

// A clip that answers as `clip` does and, on a request for frame n, has
// frames n+1 .. n+frames_ahead made on `threads` threads of its own, so a
// reader that walks forwards finds them made (walking on, the window is
// topped up once less than half of it is left ahead). At most 2 * frames_ahead + 2
// frames are kept. A frame that fails ahead of time is not kept, so its error
// reaches the reader when, and only when, the reader asks for that frame. The
// threads pass on the environment of the latest request,
// which must outlive the clip.
//
// `clip` must be safe for concurrent requests. threads <= 0 or
// frames_ahead <= 0 gives `clip` itself. With `together` > 1, frames are
// made in runs of that many from a multiple of it on, each run on one
// thread (the window reaches to the end of the run it ends in): the fields
// split from one frame then come from the thread that read the frame,
// rather than one thread waiting on another's read.
PClip Prefetch(PClip clip, int threads, int frames_ahead, int together = 1);

}  // namespace frameserver

#endif
