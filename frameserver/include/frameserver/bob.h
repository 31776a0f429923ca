// Fields brought back to full frame height, each aligned with the other
// parity, so that the two fields of one picture look alike. This is the
// analysis clip the break analysis wants: raw fields of opposite parity
// differ by their vertical detail even when they show the same picture.
#ifndef FRAMESERVER_BOB_H
#define FRAMESERVER_BOB_H

#include "frameserver/fields.h"
#include "video_filter_interface.h"

namespace frameserver {

// Frame j of the result is field j of `fields` (one field per frame, in field
// order; with TopFirst even j is a top field) as a frame of twice its height:
// the field's rows stand on the rows of their parity and the rows between
// them are interpolated with the 4-tap cubic (-1 9 9 -1)/16, every plane
// alike. Same frame count and rate; IT_FIELDBASED is cleared. A frame number
// outside the clip reaches the child unchanged; its parity is that of the
// nearest field, since the sources clamp such requests to it.
// The last few frames made are kept, and a frame asked for by several threads
// at once is made once: safe for concurrent requests when the child is.
// Throws std::invalid_argument for a clip that is not planar or has no frames.
// With BobbedPlanes::LumaOnly the result holds the luma plane alone (Y8), for
// an analysis that measures luma only: its bytes are those of the full bob's
// luma, at two thirds of the work for 4:2:0.
enum class BobbedPlanes { All, LumaOnly };
PClip BobFields(PClip fields, FieldOrder order, BobbedPlanes planes = BobbedPlanes::All);

}  // namespace frameserver

#endif
