// Measuring the analysis fields with the distances worked out on several
// threads: the same doubles as one thread, the fetches still one after
// another on the caller's thread, and a failed fetch still the caller's error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analysis/difference_cache.h"
#include "cadence/field_measures.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"

namespace {

// The child's frames, with every request recorded (which frame, on which
// thread), failing from `failAt` on.
class RecordingClip : public IClip {
 public:
  explicit RecordingClip(PClip child, int failAt = -1) : child_(std::move(child)), failAt_(failAt) {}
  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(n);
      threads_.push_back(std::this_thread::get_id());
    }
    if (failAt_ >= 0 && n >= failAt_) throw std::runtime_error("the source failed");
    return child_->GetFrame(n, env);
  }
  bool GetParity(int n) override { return child_->GetParity(n); }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return child_->GetVideoInfo(); }

  std::vector<int> requests_;
  std::vector<std::thread::id> threads_;

 private:
  PClip child_;
  int failAt_;
  std::mutex mutex_;
};

PClip BobbedRealisticFields(int fields) {
  frameserver::SyntheticFilmOptions o;
  o.width = 176;
  o.height = 144;
  o.fields = fields;
  o.phase = 0.37;
  o.noise_sigma = 1.5;
  o.material = frameserver::FilmMaterial::Realistic;
  const frameserver::SyntheticFilm film(o);
  return frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst);
}

// Bit for bit, so a NaN matches only a NaN.
bool SameDoubles(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(ParallelDistances, GiveTheOneThreadDoublesAndFetchEachFieldOnceInOrderOnTheCaller) {
  frameserver::Environment env;
  for (int fields : {1, 2, 3, 80}) {
    SCOPED_TRACE(fields);
    const PClip bobbed = BobbedRealisticFields(fields);
    auto* serialClip = new RecordingClip(bobbed);
    const PClip serialHandle(serialClip);
    const morvane::FieldMeasures serial = morvane::measureFields(serialHandle, &env, 1);
    ASSERT_EQ(serial.fieldCount(), fields);
    if (fields >= 3) {
      EXPECT_TRUE(std::isfinite(serial.skip[2]));
    }
    for (int threads : {2, 3, 4, 8, 64}) {
      SCOPED_TRACE(threads);
      auto* recording = new RecordingClip(bobbed);
      const PClip handle(recording);
      const morvane::FieldMeasures parallel = morvane::measureFields(handle, &env, threads);
      EXPECT_TRUE(SameDoubles(parallel.step, serial.step));
      EXPECT_TRUE(SameDoubles(parallel.skip, serial.skip));
      EXPECT_EQ(recording->requests_, serialClip->requests_);
      for (const std::thread::id& id : recording->threads_) EXPECT_EQ(id, std::this_thread::get_id());
    }
  }
}

// Each field's two distances come from one pass over it: the same doubles
// as two separate measures, with the vector kernels and without, at a width
// that ends inside every kernel's steps.
TEST(ParallelDistances, MeasureEachPairAsTheSeparateDistanceDoes) {
  frameserver::SyntheticFilmOptions o;
  o.width = 182;
  o.height = 96;
  o.fields = 12;
  o.phase = 0.37;
  o.noise_sigma = 1.5;
  o.material = frameserver::FilmMaterial::Realistic;
  const frameserver::SyntheticFilm film(o);
  const PClip bobbed = frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst);
  frameserver::Environment env;
  std::vector<double> step(12, std::nan("")), skip(12, std::nan(""));
  for (int a = 0; a < 12; ++a) {
    const PVideoFrame field = bobbed->GetFrame(a, &env);
    if (a >= 1) step[a] = morvane::lumaDistance(*bobbed->GetFrame(a - 1, &env), *field, morvane::DistanceKernel::Portable);
    if (a >= 2) skip[a] = morvane::lumaDistance(*bobbed->GetFrame(a - 2, &env), *field, morvane::DistanceKernel::Portable);
  }
  for (bool hideSimd : {false, true}) {
    SCOPED_TRACE(hideSimd);
    env.SetHideSimd(hideSimd);
    for (int threads : {1, 3}) {
      const morvane::FieldMeasures m = morvane::measureFields(bobbed, &env, threads);
      EXPECT_TRUE(SameDoubles(m.step, step));
      EXPECT_TRUE(SameDoubles(m.skip, skip));
    }
  }
}

TEST(ParallelDistances, AFailedFetchReachesTheCallerAndNothingIsFetchedAfterIt) {
  frameserver::Environment env;
  const PClip bobbed = BobbedRealisticFields(60);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    auto* recording = new RecordingClip(bobbed, 37);
    const PClip handle(recording);
    EXPECT_THROW(morvane::measureFields(handle, &env, threads), std::runtime_error);
    ASSERT_FALSE(recording->requests_.empty());
    EXPECT_EQ(recording->requests_.back(), 37);
    EXPECT_EQ(recording->requests_.size(), 38u);
  }
}

}  // namespace
