#include "frameserver/frames.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace frameserver {
namespace {

class HeapBuffer : public VideoFrameBuffer {
 public:
  HeapBuffer(unsigned char* data, size_t size) : VideoFrameBuffer(data, size) {}
  ~HeapBuffer() override { std::free(data()); }
};

size_t RoundUp(size_t value, size_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// Frame-sized blocks straight from the kernel, with a few freed ones kept for
// reuse. Frames are allocated and freed by the thousand in a long run; left
// to malloc, blocks of this size end up in its heap, which a stream of
// slightly different lifetimes fragments until the process holds gigabytes
// for a few megabytes of live frames.
class LargeBlockPool {
 public:
  static LargeBlockPool& Instance() {
    static LargeBlockPool* pool = new LargeBlockPool;  // never destroyed: frames may outlive statics
    return *pool;
  }

  void* Take(size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < spare_.size(); ++i) {
        if (spare_[i].bytes == bytes) {
          void* block = spare_[i].block;
          spare_[i] = spare_.back();
          spare_.pop_back();
          return block;
        }
      }
    }
    // Every byte of a frame is written before it is read, so its pages are
    // filled in one go rather than one fault at a time: for the 190 MB of
    // decoded frames a compressed SD clip keeps, a quarter less time in the
    // kernel.
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return block;
  }

  void Give(void* block, size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (spare_.size() < kSpareBlocks) {
        spare_.push_back({block, bytes});
        return;
      }
    }
    ::munmap(block, bytes);
  }

 private:
  // Enough for the frames several threads free between two of their
  // allocations; fewer, and blocks go back to the kernel only to be mapped
  // and faulted in again.
  static constexpr size_t kSpareBlocks = 64;
  struct Spare {
    void* block;
    size_t bytes;
  };
  std::mutex mutex_;
  std::vector<Spare> spare_;
};

class PooledBuffer : public VideoFrameBuffer {
 public:
  PooledBuffer(unsigned char* data, size_t size, size_t bytes) : VideoFrameBuffer(data, size), bytes_(bytes) {}
  ~PooledBuffer() override { LargeBlockPool::Instance().Give(data(), bytes_); }

 private:
  size_t bytes_;
};

constexpr size_t kPooledFrom = size_t{64} << 10;
constexpr size_t kPageSize = 4096;

VideoFrameBuffer* NewBuffer(size_t size, size_t alignment) {
  if (size >= kPooledFrom && alignment <= kPageSize) {
    const size_t bytes = RoundUp(size, kPageSize);
    return new PooledBuffer(static_cast<unsigned char*>(LargeBlockPool::Instance().Take(bytes)), size, bytes);
  }
  void* data = std::aligned_alloc(alignment, RoundUp(size == 0 ? 1 : size, alignment));
  if (data == nullptr) throw std::bad_alloc();
  return new HeapBuffer(static_cast<unsigned char*>(data), size);
}

// Lays out the planes back to back, each row padded to the alignment with at
// least kRowSlack spare bytes.
struct Layout {
  PlaneLayout planes[3];
  size_t total = 0;
};

Layout PlanLayout(const PlaneSize (&sizes)[3], size_t alignment) {
  Layout layout;
  size_t offset = 0;
  for (int p = 0; p < 3; ++p) {
    if (sizes[p].row_size <= 0 || sizes[p].height <= 0) continue;
    const size_t pitch = RoundUp(static_cast<size_t>(sizes[p].row_size) + kRowSlack, alignment);
    layout.planes[p] = {static_cast<ptrdiff_t>(offset), static_cast<int>(pitch), sizes[p].row_size,
                        sizes[p].height};
    offset += pitch * static_cast<size_t>(sizes[p].height);
  }
  layout.total = offset + kRowSlack;
  return layout;
}

int PlaneIndex(int plane) { return plane == PLANAR_U ? 1 : plane == PLANAR_V ? 2 : 0; }

}  // namespace

void LimitAllocatorHeaps() {
#if defined(__GLIBC__)
  // Two heaps: threads that allocate at once seldom wait for each other
  // (small blocks come from each thread's own cache first), and what one
  // thread frees another reuses.
  constexpr int kHeaps = 2;
  ::mallopt(M_ARENA_MAX, kHeaps);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

PlaneSize PlaneSizeOf(const VideoInfo& vi, int plane) {
  if (PlaneIndex(plane) == 0) return {vi.RowSize(), vi.height};
  if (!vi.HasChromaPlanes()) return {};
  return {vi.width >> vi.GetPlaneWidthSubsampling(), vi.height >> vi.GetPlaneHeightSubsampling()};
}

PVideoFrame AllocateFrame(const VideoInfo& vi, int align) {
  const size_t alignment = align > 16 ? static_cast<size_t>(align) : 16;
  const PlaneSize sizes[3] = {PlaneSizeOf(vi, PLANAR_Y), PlaneSizeOf(vi, PLANAR_U), PlaneSizeOf(vi, PLANAR_V)};
  const Layout layout = PlanLayout(sizes, RoundUp(alignment, 16));
  VideoFrameBuffer* buffer = NewBuffer(layout.total, alignment < 64 ? 64 : alignment);

  unsigned char* data = buffer->data();
  if (vi.Is(VideoInfo::CS_BGR24) || vi.Is(VideoInfo::CS_BGR32)) {
    std::memset(data, 0, layout.total);
  } else if (vi.Is(VideoInfo::CS_YUY2)) {
    for (size_t i = 0; i < layout.total; ++i) data[i] = (i % 2 == 0) ? 16 : 128;
  } else {
    std::memset(data, 128, layout.total);
    const PlaneLayout& y = layout.planes[0];
    std::memset(data + y.offset, 16, static_cast<size_t>(y.pitch) * static_cast<size_t>(y.height));
  }
  return PVideoFrame(new VideoFrame(buffer, layout.planes[0], layout.planes[1], layout.planes[2]));
}

PVideoFrame AllocateFrameToOverwrite(const VideoInfo& vi, int align) {
  if (!vi.IsPlanar()) return AllocateFrame(vi, align);
  const size_t alignment = align > 16 ? static_cast<size_t>(align) : 16;
  const PlaneSize sizes[3] = {PlaneSizeOf(vi, PLANAR_Y), PlaneSizeOf(vi, PLANAR_U), PlaneSizeOf(vi, PLANAR_V)};
  const Layout layout = PlanLayout(sizes, RoundUp(alignment, 16));
  VideoFrameBuffer* buffer = NewBuffer(layout.total, alignment < 64 ? 64 : alignment);
  unsigned char* data = buffer->data();
  size_t end = 0;
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout& plane = layout.planes[p];
    if (plane.pitch == 0) continue;
    const int black = p == 0 ? 16 : 128;
    for (int row = 0; row < plane.height; ++row) {
      unsigned char* line = data + plane.offset + static_cast<ptrdiff_t>(row) * plane.pitch;
      std::memset(line + plane.row_size, black, static_cast<size_t>(plane.pitch - plane.row_size));
    }
    end = static_cast<size_t>(plane.offset) + static_cast<size_t>(plane.pitch) * static_cast<size_t>(plane.height);
  }
  std::memset(data + end, 128, layout.total - end);
  return PVideoFrame(new VideoFrame(buffer, layout.planes[0], layout.planes[1], layout.planes[2]));
}

size_t PackedSize(const VideoInfo& vi) {
  size_t bytes = 0;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const PlaneSize size = PlaneSizeOf(vi, plane);
    bytes += static_cast<size_t>(size.row_size) * static_cast<size_t>(size.height);
  }
  return bytes;
}

PVideoFrame AllocatePackedFrame(const VideoInfo& vi) {
  PlaneLayout planes[3];
  size_t offset = 0;
  for (int p = 0; p < 3; ++p) {
    const PlaneSize size = PlaneSizeOf(vi, p == 0 ? PLANAR_Y : p == 1 ? PLANAR_U : PLANAR_V);
    if (size.row_size <= 0 || size.height <= 0) continue;
    planes[p] = {static_cast<ptrdiff_t>(offset), size.row_size, size.row_size, size.height};
    offset += static_cast<size_t>(size.row_size) * static_cast<size_t>(size.height);
  }
  VideoFrameBuffer* buffer = NewBuffer(offset + kRowSlack, 64);
  std::memset(buffer->data() + offset, 128, kRowSlack);
  return PVideoFrame(new VideoFrame(buffer, planes[0], planes[1], planes[2]));
}

bool IsPacked(const VideoFrame& frame, const VideoInfo& vi) {
  if (!vi.IsPlanar()) return false;
  ptrdiff_t offset = frame.layout(PLANAR_Y).offset;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const PlaneSize size = PlaneSizeOf(vi, plane);
    if (size.height == 0) continue;
    const PlaneLayout& layout = frame.layout(plane);
    if (layout.offset != offset || layout.pitch != size.row_size || layout.row_size != size.row_size ||
        layout.height != size.height)
      return false;
    offset += static_cast<ptrdiff_t>(size.row_size) * size.height;
  }
  return true;
}

PVideoFrame CopyFrame(const VideoFrame& source) {
  const int planes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  PlaneSize sizes[3];
  for (int p = 0; p < 3; ++p) sizes[p] = {source.GetRowSize(planes[p]), source.GetHeight(planes[p])};
  if (source.GetPitch(PLANAR_U) == 0) sizes[1] = sizes[2] = {};
  const Layout layout = PlanLayout(sizes, 64);
  VideoFrameBuffer* buffer = NewBuffer(layout.total, 64);
  std::memset(buffer->data(), 0, layout.total);
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout& to = layout.planes[p];
    if (to.pitch == 0) continue;
    const unsigned char* from = source.GetReadPtr(planes[p]);
    for (int row = 0; row < to.height; ++row) {
      std::memcpy(buffer->data() + to.offset + static_cast<ptrdiff_t>(row) * to.pitch,
                  from + static_cast<ptrdiff_t>(row) * source.GetPitch(planes[p]), static_cast<size_t>(to.row_size));
    }
  }
  return PVideoFrame(new VideoFrame(buffer, layout.planes[0], layout.planes[1], layout.planes[2]));
}

PVideoFrame FrameView(const PVideoFrame& frame, int first_row_luma, int first_row_chroma, int row_step,
                      int luma_rows, int chroma_rows) {
  PlaneLayout planes[3];
  const int ids[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int p = 0; p < 3; ++p) {
    const PlaneLayout& from = frame->layout(ids[p]);
    if (from.pitch == 0) continue;
    const int first_row = p == 0 ? first_row_luma : first_row_chroma;
    planes[p] = {from.offset + static_cast<ptrdiff_t>(first_row) * from.pitch, from.pitch * row_step, from.row_size,
                 p == 0 ? luma_rows : chroma_rows};
  }
  return PVideoFrame(new VideoFrame(frame->buffer(), planes[0], planes[1], planes[2]));
}

}  // namespace frameserver
