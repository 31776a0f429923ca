// Frame allocation for the host: planar buffers with aligned, padded rows.
#ifndef FRAMESERVER_FRAMES_H
#define FRAMESERVER_FRAMES_H

#include "video_filter_interface.h"

namespace frameserver {

// Bytes every row keeps free after its picture, and every plane after its
// last row, so vector code that reads or writes a little past a row stays
// inside the allocation.
constexpr int kRowSlack = 32;

// Size in bytes and rows of one plane of a frame of vi's format; zero for a
// plane the format does not have.
struct PlaneSize {
  int row_size = 0;
  int height = 0;
};
PlaneSize PlaneSizeOf(const VideoInfo& vi, int plane);

// Caps how many heaps the C library's malloc keeps for the process's
// threads. Each thread otherwise gets a heap of its own, and every heap keeps
// the large blocks its thread freed (a renderer's scratch, a decoder's
// planes) for reuse by that thread alone, so a long run with many threads
// holds tens of megabytes nothing uses. Called once at the start of main,
// before any thread is made; does nothing where the C library has no such
// setting.
void LimitAllocatorHeaps();

// Gives the pages of freed heap blocks back to the system. A filter's
// construction can free large whole-clip scratch (tens of bytes a field)
// in the middle of the heap, where malloc keeps it resident to the end of
// the run; called once such work is done, before the frames are made.
void ReturnFreedMemory();

// A new frame of vi's format, rows aligned to max(align, 16) bytes, filled
// with black (luma 16, chroma 128; 0 for RGB). Throws std::bad_alloc.
PVideoFrame AllocateFrame(const VideoInfo& vi, int align = 32);

// As AllocateFrame, for a caller about to overwrite every picture byte: only
// the padding after each row and after the last plane is filled (with the
// same black), which saves a pass over the picture. Planar formats only.
PVideoFrame AllocateFrameToOverwrite(const VideoInfo& vi, int align = 32);

// A planar frame laid out as a file stores it: each plane's rows back to back
// without padding (pitch = row size), the planes one after another in the
// order Y, U, V, and kRowSlack spare bytes after the last. Nothing is filled:
// the caller writes every picture byte. A writer passes such a frame on
// without copying it (see IsPacked); vector code that wants aligned rows
// should not be given one.
PVideoFrame AllocatePackedFrame(const VideoInfo& vi);

// Whether frame's planes are laid out as AllocatePackedFrame lays them out,
// for vi's format; then its picture is the `PackedSize(vi)` bytes from
// GetReadPtr(PLANAR_Y) on.
bool IsPacked(const VideoFrame& frame, const VideoInfo& vi);
size_t PackedSize(const VideoInfo& vi);

// A new frame with the same planes as source, pixel for pixel, in its own
// buffer.
PVideoFrame CopyFrame(const VideoFrame& source);

// A view of frame sharing its buffer: each plane starts first_row rows down
// and steps row_step rows at a time, keeping rows_of(plane) rows. No pixel
// is copied. Used for field separation.
PVideoFrame FrameView(const PVideoFrame& frame, int first_row_luma, int first_row_chroma, int row_step,
                      int luma_rows, int chroma_rows);

}  // namespace frameserver

#endif
