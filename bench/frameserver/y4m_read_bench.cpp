// Reading a 720x576 y4m clip through the frame server, beside a plain read()
// of the same file, so the cost of the clip machinery shows against the cost
// of the bytes themselves. The file is written once and stays in the page
// cache, so all runs read from memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "frameserver/fields.h"
#include "frameserver/frames.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_reader.h"
#include "frameserver/y4m_writer.h"

namespace {

// The file is written with this many frames, and the benchmarks that read it use the same number
// for their loop bounds and item counts.
constexpr int kFrames = 250;

// Owns a scratch directory with one clip in it: the constructor writes the clip, the destructor
// removes the directory with its contents.
class ClipFile {
 public:
  ClipFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place and needs a writable, null-terminated buffer,
    // hence the copy out of the string.
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    dir_ = name.data();
    path_ = (dir_ / "clip.y4m").string();

    VideoInfo vi;
    vi.width = 720;
    vi.height = 576;
    vi.num_frames = kFrames;
    vi.pixel_type = VideoInfo::CS_YV12;
    vi.SetFPS(25, 1);
    vi.image_type = VideoInfo::IT_TFF;
    // The fixed seed gives the same bytes in each run. The generator wraps modulo 2^32, and the
    // top byte is taken because its low bits repeat after short periods.
    uint32_t random = 1;
    frameserver::Y4mWriter writer(path_, vi, frameserver::Y4mWriter::Scan::TopFirst);
    PVideoFrame frame = frameserver::AllocateFrame(vi);
    for (int n = 0; n < kFrames; ++n) {
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        unsigned char* row = frame->GetWritePtr(plane);
        // Rows advance by the pitch, which may exceed the row size; only the visible samples are
        // filled.
        for (int y = 0; y < frame->GetHeight(plane); ++y, row += frame->GetPitch(plane))
          for (int x = 0; x < frame->GetRowSize(plane); ++x) row[x] = static_cast<unsigned char>((random = random * 1664525u + 1013904223u) >> 24);
      }
      writer.Write(*frame);
    }
    writer.Commit();
    // Read after Commit. It includes the y4m headers, so it is a little above 250 * 622080 =
    // 155520000 bytes of samples.
    size_ = std::filesystem::file_size(path_);
  }
  ~ClipFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }
  int64_t size() const { return static_cast<int64_t>(size_); }

 private:
  std::filesystem::path dir_;
  std::string path_;
  uintmax_t size_ = 0;
};

// The first call writes the file. Benchmarks call this before their timed loop, so that cost stays
// out of the results.
const ClipFile& File() {
  static const ClipFile file;
  return file;
}

void BM_PlainRead(benchmark::State& state) {
  const ClipFile& file = File();
  std::vector<char> chunk(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    unsigned sum = 0;
    // A short read simply counts as another chunk; 0 at the end of the file stops the loop.
    for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) > 0;) sum += static_cast<unsigned char>(chunk[0]);
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * file.size());
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_ReadFrames(benchmark::State& state) {
  const ClipFile& file = File();
  for (auto _ : state) {
    // Opening is timed here, as open() is in BM_PlainRead.
    const PClip clip = frameserver::OpenY4m(file.path());
    unsigned sum = 0;
    // The temporary frame handle lives until the end of the full expression, so the pointer is
    // still valid when its first byte is read.
    for (int n = 0; n < kFrames; ++n) sum += clip->GetFrame(n, nullptr)->GetReadPtr()[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * file.size());
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReadFrames)->Unit(benchmark::kMillisecond);

void BM_ReadAndSeparateFields(benchmark::State& state) {
  const ClipFile& file = File();
  for (auto _ : state) {
    const PClip fields = frameserver::SeparateFields(frameserver::OpenY4m(file.path()), frameserver::FieldOrder::TopFirst);
    unsigned sum = 0;
    // Each frame yields two fields, so 250 frames take 500 requests.
    for (int j = 0; j < 2 * kFrames; ++j) sum += fields->GetFrame(j, nullptr)->GetReadPtr()[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * file.size());
  state.SetItemsProcessed(state.iterations() * kFrames);  // frames of the file
}
BENCHMARK(BM_ReadAndSeparateFields)->Unit(benchmark::kMillisecond);

// Rendering the blended test source: 100 fields of 720x576 with noise.
void BM_SyntheticFilmFields(benchmark::State& state) {
  frameserver::SyntheticFilmOptions options;
  options.noise_sigma = 1.5;
  for (auto _ : state) {
    const frameserver::SyntheticFilm film(options);
    const PClip fields = film.Fields();
    unsigned sum = 0;
    for (int j = 0; j < 100; ++j) sum += fields->GetFrame(j, nullptr)->GetReadPtr()[0];
    benchmark::DoNotOptimize(sum);
  }
  // Items are fields here, not frames.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SyntheticFilmFields)->Unit(benchmark::kMillisecond);

}  // namespace
