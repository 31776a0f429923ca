// Video-filter plug-in interface, version 2, as this frame server speaks it.
//
// A plug-in compiles against this header alone. It exports one entry,
// AvisynthPluginInit2, which registers script functions with the environment;
// the host then calls those functions with their arguments and pulls frames
// from the clips they return. Clips and frames travel in counted handles
// (PClip, PVideoFrame) whose counts are atomic; the last release destroys the
// object through its virtual destructor.
#ifndef VIDEO_FILTER_INTERFACE_H
#define VIDEO_FILTER_INTERFACE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define MORVANE_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define MORVANE_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The entry point's symbol as the platform's loader spells it: 32-bit Windows
// decorates stdcall names; x86-64 Linux exports the plain name.
#if defined(_WIN32) && !defined(_WIN64)
#define AVISYNTH_PLUGIN_INIT2_SYMBOL "_AvisynthPluginInit2@4"
#else
#define AVISYNTH_PLUGIN_INIT2_SYMBOL "AvisynthPluginInit2"
#endif

enum { AVISYNTH_INTERFACE_VERSION = 2 };

// Plane selectors for the frame accessors. No plane (0) means the first plane.
enum { PLANAR_Y = 1, PLANAR_U = 2, PLANAR_V = 4 };

// Processor features reported by IScriptEnvironment::GetCPUFlags.
enum {
  CPUF_SSE2 = 0x20,
  CPUF_AVX2 = 0x10000,  // this host's own bit; plug-ins may ignore it
};

// ---------------------------------------------------------------------------
// Error raised by IScriptEnvironment::ThrowError. The text is shared by every
// copy of the exception, so msg stays valid however far the error travels.
class AvisynthError {
 public:
  explicit AvisynthError(std::string message)
      : text_(std::make_shared<const std::string>(std::move(message))), msg(text_->c_str()) {}

 private:
  std::shared_ptr<const std::string> text_;

 public:
  const char* msg;
};

// ---------------------------------------------------------------------------
struct VideoInfo {
  // Colour-space bits. A layout is identified by all of its bits being set.
  enum : int {
    CS_BGR = 1 << 28,
    CS_YUV = 1 << 29,
    CS_INTERLEAVED = 1 << 30,
    CS_PLANAR = static_cast<int>(0x80000000u),

    CS_UNKNOWN = 0,
    CS_BGR24 = (1 << 0) | CS_BGR | CS_INTERLEAVED,
    CS_BGR32 = (1 << 1) | CS_BGR | CS_INTERLEAVED,
    CS_YUY2 = (1 << 2) | CS_YUV | CS_INTERLEAVED,
    CS_YV12 = (1 << 3) | CS_YUV | CS_PLANAR,  // Y, then V, then U
    CS_I420 = (1 << 4) | CS_YUV | CS_PLANAR,  // Y, then U, then V
    CS_YV16 = (1 << 5) | CS_YUV | CS_PLANAR,  // 4:2:2
    CS_YV24 = (1 << 6) | CS_YUV | CS_PLANAR,  // 4:4:4
    CS_Y8 = (1 << 7) | CS_YUV | CS_PLANAR,    // luma only
  };

  // Image-type bits: how the frames relate to fields.
  enum : int { IT_BFF = 1 << 0, IT_TFF = 1 << 1, IT_FIELDBASED = 1 << 2 };

  int width = 0;
  int height = 0;
  unsigned fps_numerator = 0;
  unsigned fps_denominator = 1;
  int num_frames = 0;
  int pixel_type = CS_UNKNOWN;

  int audio_samples_per_second = 0;
  int sample_type = 0;
  int64_t num_audio_samples = 0;
  int nchannels = 0;

  int image_type = 0;

  bool HasVideo() const { return width != 0; }
  bool Is(int property) const { return (pixel_type & property) == property; }
  bool IsYV12() const { return Is(CS_YV12) || Is(CS_I420); }
  bool IsPlanar() const { return (pixel_type & CS_PLANAR) != 0; }
  bool IsY8() const { return Is(CS_Y8); }
  bool IsFieldBased() const { return (image_type & IT_FIELDBASED) != 0; }
  bool IsTFF() const { return (image_type & IT_TFF) != 0; }
  bool IsBFF() const { return (image_type & IT_BFF) != 0; }

  // log2 of the chroma subsampling of planar layouts; 0 elsewhere.
  int GetPlaneWidthSubsampling() const { return (IsYV12() || Is(CS_YV16)) ? 1 : 0; }
  int GetPlaneHeightSubsampling() const { return IsYV12() ? 1 : 0; }
  bool HasChromaPlanes() const { return IsPlanar() && !IsY8(); }

  // Bytes of one row of the first plane.
  int RowSize() const {
    if (Is(CS_BGR32)) return width * 4;
    if (Is(CS_BGR24)) return width * 3;
    if (Is(CS_YUY2)) return width * 2;
    return width;
  }

  // Stores numerator/denominator reduced by their greatest common divisor.
  void SetFPS(unsigned numerator, unsigned denominator) {
    unsigned a = numerator, b = denominator;
    while (b != 0) {
      unsigned t = a % b;
      a = b;
      b = t;
    }
    if (a == 0) a = 1;
    fps_numerator = numerator / a;
    fps_denominator = denominator / a;
  }
};

// ---------------------------------------------------------------------------
// Memory behind one or more frames. Field views share their frame's buffer.
class VideoFrameBuffer {
 public:
  VideoFrameBuffer(unsigned char* data, size_t size) : data_(data), size_(size) {}
  virtual ~VideoFrameBuffer() = default;
  VideoFrameBuffer(const VideoFrameBuffer&) = delete;
  VideoFrameBuffer& operator=(const VideoFrameBuffer&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long RefCount() const { return refcount_.load(std::memory_order_acquire); }

 private:
  unsigned char* data_;
  size_t size_;
  std::atomic<long> refcount_{0};
};

// Geometry of one plane inside a buffer.
struct PlaneLayout {
  ptrdiff_t offset = 0;  // of row 0 from the buffer's start
  int pitch = 0;         // bytes from one row to the next; 0 for an absent plane
  int row_size = 0;      // bytes of picture in a row
  int height = 0;        // rows
};

class VideoFrame {
 public:
  VideoFrame(VideoFrameBuffer* buffer, const PlaneLayout& y, const PlaneLayout& u, const PlaneLayout& v)
      : buffer_(buffer), planes_{y, u, v} {
    buffer_->AddRef();
  }
  virtual ~VideoFrame() { buffer_->Release(); }
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  int GetPitch(int plane = 0) const { return layout(plane).pitch; }
  int GetRowSize(int plane = 0) const { return layout(plane).row_size; }
  int GetHeight(int plane = 0) const { return layout(plane).height; }
  const unsigned char* GetReadPtr(int plane = 0) const { return buffer_->data() + layout(plane).offset; }
  // Null unless this handle is the frame's only holder and no other frame
  // shares its buffer (see IsWritable).
  unsigned char* GetWritePtr(int plane = 0) const {
    return IsWritable() ? buffer_->data() + layout(plane).offset : nullptr;
  }
  bool IsWritable() const { return refcount_.load(std::memory_order_acquire) == 1 && buffer_->RefCount() == 1; }

  const PlaneLayout& layout(int plane) const {
    switch (plane) {
      case PLANAR_U: return planes_[1];
      case PLANAR_V: return planes_[2];
      default: return planes_[0];
    }
  }
  VideoFrameBuffer* buffer() const { return buffer_; }

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long RefCount() const { return refcount_.load(std::memory_order_acquire); }

 private:
  VideoFrameBuffer* buffer_;
  PlaneLayout planes_[3];
  std::atomic<long> refcount_{0};
};

// Counted handle over any type with AddRef and Release.
template <typename T>
class CountedHandle {
 public:
  CountedHandle() = default;
  CountedHandle(T* p) : p_(p) {  // NOLINT: implicit, as handles are used
    if (p_) p_->AddRef();
  }
  CountedHandle(const CountedHandle& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  CountedHandle(CountedHandle&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~CountedHandle() {
    if (p_) p_->Release();
  }
  CountedHandle& operator=(CountedHandle other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator!() const { return p_ == nullptr; }
  bool operator==(const CountedHandle& other) const { return p_ == other.p_; }
  bool operator!=(const CountedHandle& other) const { return p_ != other.p_; }

 private:
  T* p_ = nullptr;
};

using PVideoFrame = CountedHandle<VideoFrame>;

class IScriptEnvironment;

// ---------------------------------------------------------------------------
class IClip {
 public:
  IClip() = default;
  IClip(const IClip&) = delete;
  IClip& operator=(const IClip&) = delete;

  virtual int GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
  // n reaches the clip unchanged, also below 0 or past the end; a frame is
  // expected back.
  virtual PVideoFrame GetFrame(int n, IScriptEnvironment* env) = 0;
  virtual bool GetParity(int n) = 0;
  virtual void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) = 0;
  virtual void SetCacheHints(int cachehints, int frame_range) = 0;
  virtual const VideoInfo& GetVideoInfo() = 0;
  virtual ~IClip() = default;

  void AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  long RefCount() const { return refcount_.load(std::memory_order_acquire); }

 private:
  std::atomic<long> refcount_{0};
};

using PClip = CountedHandle<IClip>;

// ---------------------------------------------------------------------------
// Script value: void, integer, float, string, clip or array.
class AVSValue {
 public:
  AVSValue() = default;
  AVSValue(int i) : type_('i'), integer_(i) {}  // NOLINT
  AVSValue(bool b) : type_('b'), integer_(b ? 1 : 0) {}  // NOLINT
  AVSValue(double f) : type_('f'), float_(f) {}  // NOLINT
  AVSValue(const char* s) : type_('s'), string_(std::make_shared<const std::string>(s ? s : "")) {}  // NOLINT
  AVSValue(const PClip& c) : type_(c ? 'c' : 'v'), clip_(c) {}  // NOLINT
  AVSValue(IClip* c) : AVSValue(PClip(c)) {}  // NOLINT
  AVSValue(const AVSValue* values, int size)
      : type_('a'), array_(std::make_shared<const std::vector<AVSValue>>(values, values + size)) {}
  explicit AVSValue(std::vector<AVSValue> values)
      : type_('a'), array_(std::make_shared<const std::vector<AVSValue>>(std::move(values))) {}

  bool Defined() const { return type_ != 'v'; }
  bool IsClip() const { return type_ == 'c'; }
  bool IsInt() const { return type_ == 'i'; }
  bool IsBool() const { return type_ == 'b'; }
  // An integer passes for a float too, as scripts expect.
  bool IsFloat() const { return type_ == 'f' || type_ == 'i'; }
  bool IsString() const { return type_ == 's'; }
  bool IsArray() const { return type_ == 'a'; }

  // A new counted reference to the clip, or an empty handle for a non-clip.
  PClip AsClip() const { return IsClip() ? clip_ : PClip(); }
  int AsInt() const { return integer_; }
  double AsFloat() const { return type_ == 'f' ? float_ : static_cast<double>(integer_); }
  bool AsBool() const { return integer_ != 0; }
  const char* AsString() const { return string_ ? string_->c_str() : ""; }

  int ArraySize() const { return IsArray() ? static_cast<int>(array_->size()) : 1; }
  // Element i of an array that has more than i elements; the value itself
  // otherwise.
  const AVSValue& operator[](int index) const {
    if (IsArray() && index >= 0 && index < static_cast<int>(array_->size())) return (*array_)[index];
    return *this;
  }

 private:
  char type_ = 'v';
  int integer_ = 0;
  double float_ = 0.0;
  std::shared_ptr<const std::string> string_;
  PClip clip_;
  std::shared_ptr<const std::vector<AVSValue>> array_;
};

// ---------------------------------------------------------------------------
class IScriptEnvironment {
 public:
  using ApplyFunc = AVSValue (*)(AVSValue args, void* user_data, IScriptEnvironment* env);

  virtual ~IScriptEnvironment() = default;

  virtual long GetCPUFlags() = 0;
  virtual void AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) = 0;
  [[noreturn]] virtual void ThrowError(const char* message) = 0;
  // A new planar frame of vi's format, rows aligned to at least align bytes,
  // held by the caller alone.
  virtual PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 32) = 0;
  // Makes *frame writable, copying it when it is shared. Returns whether a
  // copy was made.
  virtual bool MakeWritable(PVideoFrame* frame) = 0;
};

using AvisynthPluginInit2Func = const char* (*)(IScriptEnvironment* env);

// ---------------------------------------------------------------------------
// Base of every filter: holds its child and a copy of the child's format.
class GenericVideoFilter : public IClip {
 public:
  explicit GenericVideoFilter(PClip child) : child(std::move(child)), vi(this->child->GetVideoInfo()) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return child->GetFrame(n, env); }
  bool GetParity(int n) override { return child->GetParity(n); }
  void GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
    child->GetAudio(buf, start, count, env);
  }
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi; }

 protected:
  PClip child;
  VideoInfo vi;
};

#endif  // VIDEO_FILTER_INTERFACE_H
