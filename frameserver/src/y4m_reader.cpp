#include "frameserver/y4m_reader.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "frameserver/errors.h"
#include "frameserver/frames.h"
#include "input_file.h"

namespace frameserver {
namespace {

constexpr std::string_view kSignature = "YUV4MPEG2";
constexpr std::string_view kFrameMarker = "FRAME";
// Longest header line we look at before deciding the file is not y4m; real
// headers are well under a hundred bytes.
constexpr size_t kMaxHeaderLine = 4096;

// Header text as it may be shown on a terminal: control bytes and bytes
// beyond ASCII spelled out, so a CRLF header or an escape sequence in a
// damaged file cannot reach the terminal as such.
std::string Printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      shown += code;
    } else {
      shown += c;
    }
  }
  return shown;
}

struct Header {
  VideoInfo vi;
  Y4mDetails details;
  size_t data_start = 0;  // first byte after the header line
};

class HeaderParser {
 public:
  HeaderParser(const std::string& name, const unsigned char* data, size_t size)
      : name_(name), data_(data), size_(size) {}

  Header Parse() {
    if (size_ == 0) Fail("empty file");
    if (size_ < kSignature.size() || std::memcmp(data_, kSignature.data(), kSignature.size()) != 0)
      Fail("not a y4m file (no YUV4MPEG2 signature)");
    const size_t limit = size_ < kMaxHeaderLine ? size_ : kMaxHeaderLine;
    const void* newline = std::memchr(data_, '\n', limit);
    if (newline == nullptr) Fail("y4m header line is not terminated");
    const size_t line_end = static_cast<size_t>(static_cast<const unsigned char*>(newline) - data_);
    const std::string_view line(reinterpret_cast<const char*>(data_), line_end);
    if (line.size() > kSignature.size() && line[kSignature.size()] != ' ')
      Fail("not a y4m file (no YUV4MPEG2 signature)");

    Header header;
    header.data_start = line_end + 1;
    bool have_w = false, have_h = false, have_f = false;
    std::string colour_space = "420jpeg";
    char interlacing = 'p';
    for (std::string_view tag : Split(line.substr(kSignature.size()))) {
      const std::string_view value = tag.substr(1);
      switch (tag[0]) {
        case 'W': header.vi.width = ParseSize(tag, value); have_w = true; break;
        case 'H': header.vi.height = ParseSize(tag, value); have_h = true; break;
        case 'F': ParseRate(tag, value, header.vi); have_f = true; break;
        case 'I':
          if (value.size() != 1 || std::string_view("tbpm?").find(value[0]) == std::string_view::npos)
            Fail("bad I tag '" + Printable(tag) + "'");
          interlacing = value[0];
          break;
        case 'A': header.details.aspect = ParseRatio(tag, value); break;
        case 'C': colour_space = std::string(value); break;
        default: break;  // X and tags we do not know: ignored
      }
    }
    if (!have_w) Fail("missing W tag");
    if (!have_h) Fail("missing H tag");
    if (!have_f) Fail("missing F tag");

    header.vi.pixel_type = PixelTypeOf(colour_space);
    header.details.colour_space = colour_space;
    header.vi.image_type = interlacing == 't' ? VideoInfo::IT_TFF : interlacing == 'b' ? VideoInfo::IT_BFF : 0;
    header.details.mixed_interlacing = interlacing == 'm';  // '?' (unknown) reads as progressive too
    CheckSubsampling(header.vi);
    return header;
  }

  [[noreturn]] void Fail(const std::string& what) const { throw InputError(name_ + ": " + what); }

 private:
  static std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> tags;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find(' ', pos);
      const size_t stop = end == std::string_view::npos ? text.size() : end;
      if (stop > pos) tags.push_back(text.substr(pos, stop - pos));
      pos = stop + 1;
    }
    return tags;
  }

  // A decimal number with an optional minus sign; nullopt-like failure via ok.
  static bool ParseInt(std::string_view digits, long long& out) {
    bool negative = false;
    if (!digits.empty() && digits[0] == '-') {
      negative = true;
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 12) return false;
    long long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = negative ? -value : value;
    return true;
  }

  int ParseSize(std::string_view tag, std::string_view value) const {
    long long size = 0;
    if (!ParseInt(value, size)) Fail("bad " + std::string(1, tag[0]) + " tag '" + Printable(tag) + "'");
    const char* what = tag[0] == 'W' ? "width" : "height";
    if (size <= 0) Fail(std::string(what) + " must be positive (" + Printable(tag) + ")");
    if (size > kMaxY4mSide)
      Fail(std::string(what) + " " + std::to_string(size) + " exceeds the limit of " + std::to_string(kMaxY4mSide));
    return static_cast<int>(size);
  }

  bool ParseFraction(std::string_view value, long long& numerator, long long& denominator) const {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    return ParseInt(value.substr(0, colon), numerator) && ParseInt(value.substr(colon + 1), denominator);
  }

  void ParseRate(std::string_view tag, std::string_view value, VideoInfo& vi) const {
    long long numerator = 0, denominator = 0;
    const long long limit = std::numeric_limits<unsigned>::max() / 2;  // leaves room to double the rate
    if (!ParseFraction(value, numerator, denominator) || numerator <= 0 || denominator <= 0 || numerator > limit ||
        denominator > limit)
      Fail("bad F tag '" + Printable(tag) + "' (want F<numerator>:<denominator>, both positive)");
    vi.SetFPS(static_cast<unsigned>(numerator), static_cast<unsigned>(denominator));
  }

  std::string ParseRatio(std::string_view tag, std::string_view value) const {
    long long numerator = 0, denominator = 0;
    if (!ParseFraction(value, numerator, denominator) || numerator < 0 || denominator < 0)
      Fail("bad A tag '" + Printable(tag) + "'");
    return std::to_string(numerator) + ":" + std::to_string(denominator);
  }

  int PixelTypeOf(const std::string& colour_space) const {
    if (colour_space == "420" || colour_space == "420jpeg" || colour_space == "420paldv" ||
        colour_space == "420mpeg2")
      return VideoInfo::CS_YV12;
    if (colour_space == "422") return VideoInfo::CS_YV16;
    if (colour_space == "444") return VideoInfo::CS_YV24;
    if (colour_space == "mono") return VideoInfo::CS_Y8;
    Fail("unsupported colour space C" + Printable(colour_space) + " (want 420, 422, 444 or mono, 8 bits)");
  }

  void CheckSubsampling(const VideoInfo& vi) const {
    const std::string size = std::to_string(vi.width) + "x" + std::to_string(vi.height);
    if (vi.GetPlaneWidthSubsampling() == 1 && vi.width % 2 != 0)
      Fail("odd width " + size + " with chroma subsampling C" + std::string(vi.IsYV12() ? "420" : "422"));
    if (vi.GetPlaneHeightSubsampling() == 1 && vi.height % 2 != 0) Fail("odd height " + size + " with C420");
  }

  const std::string& name_;
  const unsigned char* data_;
  size_t size_;
};

// Offsets of every frame's pixels. Frame headers may carry parameters, so
// each one is read and checked rather than assuming a fixed stride; only the
// header bytes are read.
std::vector<uint64_t> LocateFrames(const HeaderParser& parser, const InputFile& file, uint64_t pos,
                                   size_t frame_bytes) {
  const uint64_t size = file.size();
  std::vector<uint64_t> offsets;
  // Plain headers are "FRAME\n"; a short read covers them and most with
  // parameters, a longer one the rest.
  constexpr size_t kShortRead = 64;
  char line[kMaxHeaderLine];
  while (pos < size) {
    const std::string frame = std::to_string(offsets.size());
    size_t got = file.ReadAt(pos, line, kShortRead);
    const void* newline = std::memchr(line, '\n', got);
    if (newline == nullptr && got == kShortRead) {
      got = file.ReadAt(pos, line, sizeof line);
      newline = std::memchr(line, '\n', got);
    }
    if (got < kFrameMarker.size() || std::memcmp(line, kFrameMarker.data(), kFrameMarker.size()) != 0)
      parser.Fail("missing FRAME marker at frame " + frame);
    if (newline == nullptr) parser.Fail("frame header " + frame + " is not terminated");
    const unsigned char after_marker = static_cast<unsigned char>(line[kFrameMarker.size()]);
    if (after_marker != '\n' && after_marker != ' ') parser.Fail("missing FRAME marker at frame " + frame);
    const uint64_t pixels = pos + static_cast<uint64_t>(static_cast<const char*>(newline) - line) + 1;
    if (size - pixels < frame_bytes) parser.Fail("truncated frame " + frame);
    offsets.push_back(pixels);
    pos = pixels + frame_bytes;
  }
  if (offsets.empty()) parser.Fail("no frames");
  if (offsets.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    parser.Fail("more frames than a clip can count");
  return offsets;
}

class Y4mClip : public IClip {
 public:
  Y4mClip(std::unique_ptr<InputFile> file, std::string name, const Header& header, std::vector<uint64_t> offsets)
      : file_(std::move(file)),
        name_(std::move(name)),
        vi_(header.vi),
        details_(header.details),
        offsets_(std::move(offsets)) {
    vi_.num_frames = static_cast<int>(offsets_.size());
  }

  // Safe from several threads at once: the clip's state is fixed at open,
  // and every read names its own position.
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    const int last = vi_.num_frames - 1;
    const int index = n < 0 ? 0 : n > last ? last : n;
    // A frame of our own, not a view of the file: the caller may write to
    // it, and its rows get the alignment and slack vector code expects.
    PVideoFrame frame = AllocateFrameToOverwrite(vi_);
    uint64_t from = offsets_[static_cast<size_t>(index)];
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      const PlaneSize size = PlaneSizeOf(vi_, plane);
      if (size.height == 0) continue;
      const size_t row = static_cast<size_t>(size.row_size);
      const size_t pitch = static_cast<size_t>(frame->GetPitch(plane));
      unsigned char* to = frame->GetWritePtr(plane);
      // One read per plane, packed at the plane's start, then each row moved
      // out to its pitch, the last first: a row's place is never below its
      // packed copy, so no row is overwritten before it has moved. (Cheaper
      // than a read per row, which costs more in the kernel than the copy.)
      const size_t bytes = row * static_cast<size_t>(size.height);
      if (file_->ReadAt(from, to, bytes) != bytes) FailCutShort(index);
      for (size_t y = static_cast<size_t>(size.height) - 1; y > 0; --y) std::memmove(to + y * pitch, to + y * row, row);
      from += bytes;
    }
    return frame;
  }
  bool GetParity(int) override { return vi_.IsTFF(); }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

  const Y4mDetails& Details() const { return details_; }

 private:
  [[noreturn]] void FailCutShort(int index) const {
    const std::string message = name_ + ": changed while being read (frame " + std::to_string(index) + " is cut short)";
    NoteSourceFailure(message);
    throw InputError(message);
  }

  std::unique_ptr<InputFile> file_;
  std::string name_;
  VideoInfo vi_;
  Y4mDetails details_;
  std::vector<uint64_t> offsets_;
};

}  // namespace

PClip OpenY4m(const std::string& path) {
  const std::string name = path == "-" ? "stdin" : path;
  auto file = std::make_unique<InputFile>(path, name);
  std::vector<unsigned char> start(kMaxHeaderLine);
  start.resize(file->ReadAt(0, start.data(), start.size()));
  HeaderParser parser(name, start.data(), start.size());
  const Header header = parser.Parse();
  std::vector<uint64_t> offsets = LocateFrames(parser, *file, header.data_start, PackedSize(header.vi));
  return PClip(new Y4mClip(std::move(file), name, header, std::move(offsets)));
}

const Y4mDetails* Y4mDetailsOf(const PClip& clip) {
  const auto* y4m = dynamic_cast<const Y4mClip*>(clip.get());
  return y4m != nullptr ? &y4m->Details() : nullptr;
}

}  // namespace frameserver
