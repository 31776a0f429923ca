// Splitting frames into fields and weaving them back, without copying pixels.
// Both clips are safe for concurrent requests when their child is.
#ifndef FRAMESERVER_FIELDS_H
#define FRAMESERVER_FIELDS_H

#include <optional>

#include "video_filter_interface.h"

namespace frameserver {

enum class FieldOrder { TopFirst, BottomFirst };

// From IT_TFF / IT_BFF; empty when the clip states neither.
std::optional<FieldOrder> FieldOrderOf(const VideoInfo& vi);

// One field per frame, in field order: 2N frames of height/2 rows at twice the rate,
// IT_FIELDBASED set. Fields are views with doubled pitch (no pixel copied); 4:2:0 chroma rows are split by parity too.
// The frame height must be even (and a multiple of 4 for 4:2:0); throws
// std::invalid_argument otherwise. The last frames used (up to 40, at most
// 96 MiB) are kept, and a frame asked for by several threads at once is
// fetched once, so each frame of the child is read about once per pass.
PClip SeparateFields(PClip frames, FieldOrder order);

// The inverse: pairs of fields (2k, 2k+1) woven into frame k; N/2 frames at half the rate.
// A trailing unpaired field is dropped. Each woven frame is a new frame (the
// two fields live in different buffers), unless both fields are views of one
// frame laid out as SeparateFields makes them, in which case that frame
// itself is returned. With WovenLayout::Packed the new frames are laid out as
// a file stores them (AllocatePackedFrame), so that a writer takes them as
// they are: the weave writes straight into what is written. Packed frames are
// for writers, not for vector code that expects aligned rows.
enum class WovenLayout { Padded, Packed };
PClip WeaveFields(PClip fields, FieldOrder order, WovenLayout layout = WovenLayout::Padded);

}  // namespace frameserver

#endif
