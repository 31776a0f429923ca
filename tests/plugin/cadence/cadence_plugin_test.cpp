// The cadence plug-in as a host loads it: its function table, its report,
// its errors, and the repair itself on synthetic film.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/plugin_loader.h"
#include "frameserver/synthetic_film.h"
#include "support/scratch_working_directory.h"

namespace {

// Frames rendered up front and only read afterwards, so any number of
// threads may ask for them at once.
class FrozenClip : public IClip {
 public:
  // The loop asks for every frame once, with an environment that lives only during construction.
  // Afterwards the clip needs neither the source nor that environment, only the frames it holds.
  explicit FrozenClip(const PClip& source) : vi_(source->GetVideoInfo()) {
    frameserver::Environment env;
    for (int n = 0; n < vi_.num_frames; ++n) frames_.push_back(source->GetFrame(n, &env));
  }
  // Numbers outside the clip give its first or last frame, so the clip must hold at least one:
  // with none the upper bound would fall below the lower. The environment argument is ignored,
  // which lets callers on several threads pass the same one.
  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    return frames_[static_cast<size_t>(std::clamp(n, 0, vi_.num_frames - 1))];
  }
  // True stands for the top field in AviSynth, so even numbers are top, in step with the TopFirst
  // order handed to BobFields and WeaveFields.
  bool GetParity(int n) override { return n % 2 == 0; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  VideoInfo vi_;
  std::vector<PVideoFrame> frames_;
};

using ScratchDirectory = test_support::ScratchWorkingDirectory;

// One synthetic film in three frozen forms: its fields, the bobbed fields for the analysis, and
// the film frames to compare against. The analysis is made from the fields already frozen, so
// `fields` has to be set before it. PClip counts references and frees the clips made with new.
struct Material {
  explicit Material(const frameserver::SyntheticFilmOptions& options) : film(options) {
    fields = new FrozenClip(film.Fields());
    analysis = new FrozenClip(frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst));
    truth = new FrozenClip(film.Film());
  }
  frameserver::SyntheticFilm film;
  PClip fields, analysis, truth;
};

frameserver::SyntheticFilmOptions SmallFilm(int fields, double noise = 0.0) {
  frameserver::SyntheticFilmOptions o;
  o.width = 176;
  o.height = 144;
  o.fields = fields;
  // A field spans 12/25 of a film frame (24 frames in 50 fields), so 0.37 field is 0.1776 frame.
  // Starting 0.8224 into a frame leaves just that much before the first break.
  o.phase = 1.0 - 0.37 * 12.0 / 25.0;  // first break 0.37 field into the clip
  o.noise_sigma = noise;
  return o;
}

class CadencePlugin : public ::testing::Test {
 protected:
  // Declared before the plug-in, which is loaded with it, so it is built first and destroyed last.
  // Each test gets a fixture of its own and so loads the plug-in anew.
  frameserver::Environment env;
  std::unique_ptr<frameserver::Plugin> plugin = frameserver::Plugin::Load(MORVANE_CADENCE_PLUGIN_PATH, env);
};

// In AviSynth's signatures c is a clip, f a float, i an integer and b a bool; a name in brackets
// makes the argument optional. The tests below pass arguments by position: threads comes fourth in
// both functions, after period alone in one and after period and estimates in the other.
TEST_F(CadencePlugin, RegistersItsTwoFunctionsAndDescribesItself) {
  EXPECT_EQ(plugin->Description(), "Morvane cadence plugin");
  ASSERT_EQ(plugin->Functions().size(), 2u);
  EXPECT_EQ(plugin->Functions()[0].name, "CadenceReversal");
  EXPECT_EQ(plugin->Functions()[0].params, "cc[period]f[threads]i");
  EXPECT_EQ(plugin->Functions()[1].name, "WriteCadence");
  EXPECT_EQ(plugin->Functions()[1].params, "c[period]f[estimates]b[threads]i");
}

TEST_F(CadencePlugin, RefusesMissingClipsAndPeriodsOutOfRange) {
  const Material m(SmallFilm(60));
  struct Case {
    const char* function;
    std::vector<AVSValue> args;
    const char* message;
  };
  // An undefined AVSValue leaves an optional argument out, so the case behind it is refused for
  // its own fault. A period of 0.0 also gets through, as the last case shows by failing on
  // estimates instead. NaN needs its case because it compares false with both bounds, and 2.0
  // shows that threads takes no float, even a whole one.
  const Case cases[] = {
      {"CadenceReversal", {AVSValue(m.fields)}, "CadenceReversal needs a clip to repair and an analysis clip."},
      {"CadenceReversal", {AVSValue(m.fields), AVSValue(m.analysis), AVSValue(0.5)},
       "CadenceReversal: period must lie between 1 and 10 fields per film frame."},
      {"CadenceReversal", {AVSValue(m.fields), AVSValue(m.analysis), AVSValue("2")},
       "CadenceReversal: period must lie between 1 and 10 fields per film frame."},
      {"CadenceReversal", {AVSValue(m.fields), AVSValue(m.analysis), AVSValue(), AVSValue(0)},
       "CadenceReversal: threads must be a whole number from 1 to 256."},
      {"CadenceReversal", {AVSValue(m.fields), AVSValue(m.analysis), AVSValue(), AVSValue(2.0)},
       "CadenceReversal: threads must be a whole number from 1 to 256."},
      {"WriteCadence", {AVSValue(1)}, "WriteCadence needs a clip."},
      {"WriteCadence", {AVSValue(m.analysis), AVSValue(), AVSValue(), AVSValue(257)},
       "WriteCadence: threads must be a whole number from 1 to 256."},
      {"WriteCadence", {AVSValue(m.analysis), AVSValue(std::nan(""))},
       "WriteCadence: period must lie between 1 and 10 fields per film frame."},
      {"WriteCadence", {AVSValue(m.analysis), AVSValue(0.0), AVSValue(1)},
       "WriteCadence: estimates must be true or false."},
  };
  for (const Case& c : cases) {
    try {
      plugin->Invoke(c.function, AVSValue(c.args));
      ADD_FAILURE() << c.function << " accepted " << c.message;
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, c.message);
    }
  }
}

TEST_F(CadencePlugin, WriteCadenceWritesTheFittedCadence) {
  const Material m(SmallFilm(200));
  // WriteCadence writes to the current directory, so the scratch directory must exist before the
  // call and stay until the file has been read.
  ScratchDirectory scratch;
  const AVSValue result = plugin->Invoke("WriteCadence", AVSValue(std::vector<AVSValue>{m.analysis}));
  EXPECT_TRUE(result.IsInt());
  const std::string json = scratch.Read("cadence.json");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The period is 25/12 in full, while the phase is cut after one decimal: the fit comes
  // near 0.37, not exactly to it.
  EXPECT_EQ(json.rfind("{\"segments\": [{\"first_field\": 0, \"end_field\": 200, \"period\": 2.0833333333333335, "
                       "\"phase\": 0.3",
                       0),
            0u)
      << json.substr(0, 160);
  EXPECT_NE(json.find("\"breaks\": [0.3"), std::string::npos);

  // A forced period is the one reported.
  plugin->Invoke("WriteCadence", AVSValue(std::vector<AVSValue>{m.analysis, AVSValue(2.5)}));
  // The second call has replaced the first report. The comma after 2.5 keeps a longer number such
  // as 2.51 from matching.
  EXPECT_NE(scratch.Read("cadence.json").find("\"period\": 2.5,"), std::string::npos);
}

TEST_F(CadencePlugin, WriteCadenceReportsAFileItCannotWrite) {
  const Material m(SmallFilm(60));
  struct Case {
    const char* blocked;
    const char* message;
  };
  const Case cases[] = {
      {"cadence.json", "WriteCadence: cannot write cadence.json."},
      {"cadence estimates.json", "WriteCadence: cannot write cadence estimates.json."},
  };
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    // A directory that bears the file's name makes opening it for writing fail for any user, which
    // file permissions would not do for root. The scratch directory is made inside the loop so
    // that the first case's obstacle does not block the second, where cadence.json must be
    // writable.
    std::filesystem::create_directory(c.blocked);
    try {
      // Estimates are asked for in both cases, since the second file is written only then.
      plugin->Invoke("WriteCadence", AVSValue(std::vector<AVSValue>{m.analysis, AVSValue(0.0), AVSValue(true)}));
      ADD_FAILURE() << "no error for " << c.blocked;
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, c.message);
    }
  }
}

struct WrittenEstimate {
  int field;
  double position, confidence;
};

// The entries of cadence estimates.json, read by their fixed layout.
std::vector<WrittenEstimate> ReadEstimates(const std::string& json) {
  std::vector<WrittenEstimate> entries;
  const std::string key = "{\"field\": ";
  // Going on from one character past the last match finds the next entry without parsing where
  // this one ended.
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    WrittenEstimate e{};
    // The result counts converted values, so 3 means that all the numbers were read; it says
    // nothing about the closing brace. The entry starts zeroed, so a failed read adds zeros rather
    // than unset values.
    EXPECT_EQ(std::sscanf(json.c_str() + at, "{\"field\": %d, \"position\": %lf, \"confidence\": %lf}", &e.field,
                          &e.position, &e.confidence),
              3)
        << json.substr(at, 80);
    entries.push_back(e);
  }
  return entries;
}

TEST_F(CadencePlugin, WriteCadenceWritesTheEstimatesTheFitSawOnlyWhenAsked) {
  const Material m(SmallFilm(200));
  ScratchDirectory scratch;
  plugin->Invoke("WriteCadence", AVSValue(std::vector<AVSValue>{m.analysis}));
  const std::string plain = scratch.Read("cadence.json");
  EXPECT_FALSE(scratch.Has("cadence estimates.json"));
  plugin->Invoke("WriteCadence", AVSValue(std::vector<AVSValue>{m.analysis, AVSValue(0.0), AVSValue(false)}));
  EXPECT_FALSE(scratch.Has("cadence estimates.json"));

  plugin->Invoke("WriteCadence", AVSValue(std::vector<AVSValue>{m.analysis, AVSValue(0.0), AVSValue(true)}));
  // Asking for the estimates must leave the report the same to the byte.
  EXPECT_EQ(scratch.Read("cadence.json"), plain);
  const std::string json = scratch.Read("cadence estimates.json");
  // Stopping here on a mismatch also guarantees that the text is long enough for the `size() - 3`
  // that follows.
  ASSERT_EQ(json.rfind("{\"fields\": [", 0), 0u) << json.substr(0, 80);
  EXPECT_EQ(json.substr(json.size() - 3), "]}\n");
  const std::vector<WrittenEstimate> entries = ReadEstimates(json);
  // Breaks every 25/12 fields: most of the 200 fields hold one, and the
  // fit keeps the estimates of those.
  ASSERT_GT(entries.size(), 50u);
  // Starting at -1 lets field 0 pass. The strict comparison in the loop then requires rising field
  // numbers, so no field may appear twice.
  int previous = -1, near_truth = 0;
  for (const WrittenEstimate& e : entries) {
    EXPECT_GT(e.field, previous);
    previous = e.field;
    EXPECT_GT(e.confidence, 0.0);
    EXPECT_LE(e.confidence, 1.0);
    // A field's estimate lies in or next to that field.
    EXPECT_GE(e.position, e.field - 0.25) << e.field;
    EXPECT_LE(e.position, e.field + 1.25) << e.field;
    // The nearest true break, counted from the first at 0.37. A position of 4.55 gives 4.18 * 0.48
    // = 2.006, so k = 2; that break lies at 4.537, and the estimate 0.013 away counts as near.
    const double k = std::round((e.position - 0.37) * 12.0 / 25.0);
    if (std::fabs(e.position - (0.37 + k * 25.0 / 12.0)) < 0.05) ++near_truth;
  }
  EXPECT_GT(near_truth, static_cast<int>(entries.size()) / 2);
}

// Bytes of every plane of a frame.
std::string Bytes(const PVideoFrame& f) {
  std::string out;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    for (int y = 0; y < f->GetHeight(plane); ++y) {
      // Rows are copied by their width, not their pitch: the padding between rows is not picture
      // and may differ between equal frames.
      out.append(reinterpret_cast<const char*>(f->GetReadPtr(plane)) + static_cast<ptrdiff_t>(y) * f->GetPitch(plane),
                 static_cast<size_t>(f->GetRowSize(plane)));
    }
  }
  return out;
}

TEST_F(CadencePlugin, FramesFromFourThreadsAreTheSequentialFrames) {
  const Material m(SmallFilm(240, 1.5));
  const PClip repair = plugin->Invoke("CadenceReversal", AVSValue(std::vector<AVSValue>{m.fields, m.analysis})).AsClip();
  ASSERT_TRUE(repair);
  const int frames = repair->GetVideoInfo().num_frames;
  std::vector<std::string> sequential;
  for (int n = 0; n < frames; ++n) sequential.push_back(Bytes(repair->GetFrame(n, &env)));

  // Sized before the threads start, so each one writes only its own elements and the vector never
  // moves under the others.
  std::vector<std::string> threaded(static_cast<size_t>(frames));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the workers run. Thread t takes
    // every fourth frame down from frames - 1 - t; of ten frames, thread 0 takes 9, 5, 1 and
    // thread 1 takes 8, 4, 0, so each frame is made exactly once.
    workers.emplace_back([&, t] {
      // Interleaved and backwards, so the threads meet on neighbouring frames.
      for (int n = frames - 1 - t; n >= 0; n -= 4) threaded[static_cast<size_t>(n)] = Bytes(repair->GetFrame(n, &env));
    });
  }
  for (std::thread& w : workers) w.join();
  for (int n = 0; n < frames; ++n) EXPECT_EQ(threaded[static_cast<size_t>(n)], sequential[static_cast<size_t>(n)]) << "frame " << n;
}

// The threads argument only shares out the measuring's arithmetic and the
// solving of the recipes: the report and every frame are those of one thread.
TEST_F(CadencePlugin, SeveralThreadsChangeNoReportAndNoFrame) {
  const Material m(SmallFilm(240, 1.5));
  ScratchDirectory scratch;
  // The extra arguments follow the analysis clip, so threads needs two undefined values before it
  // here, but only one in `frames`, where period alone precedes it.
  auto report = [&](std::vector<AVSValue> extra) {
    std::vector<AVSValue> args = {m.analysis};
    args.insert(args.end(), extra.begin(), extra.end());
    plugin->Invoke("WriteCadence", AVSValue(args));
    return scratch.Read("cadence.json");
  };
  auto frames = [&](std::vector<AVSValue> extra) {
    std::vector<AVSValue> args = {m.fields, m.analysis};
    args.insert(args.end(), extra.begin(), extra.end());
    const PClip repair = plugin->Invoke("CadenceReversal", AVSValue(args)).AsClip();
    std::string all;
    for (int n = 0; n < repair->GetVideoInfo().num_frames; ++n) all += Bytes(repair->GetFrame(n, &env));
    return all;
  };
  const std::string oneReport = report({});
  const std::string oneFrames = frames({});
  EXPECT_EQ(report({AVSValue(), AVSValue(), AVSValue(1)}), oneReport);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of two whole clips.
  EXPECT_TRUE(frames({AVSValue(), AVSValue(1)}) == oneFrames);
  for (int threads : {2, 4, 16}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(report({AVSValue(), AVSValue(), AVSValue(threads)}), oneReport);
    EXPECT_TRUE(frames({AVSValue(), AVSValue(threads)}) == oneFrames);
  }
}

// Takes the summed squared error and the number of pixels it was summed over. A mean squared error
// of about 2.06 gives 45 dB and one of about 10.3 gives 38 dB; no error at all gives infinity,
// which passes every floor.
double LumaPsnr(double squared, double pixels) { return 10.0 * std::log10(255.0 * 255.0 * pixels / squared); }

// One film and what its repair must reach. The expected rate counts fields, two for each film
// frame, so film at 24 frames/s comes out at 48. `leastPooled` is a floor in dB for the error of
// all compared frames taken together.
struct RepairCase {
  const char* name;
  double noise;
  int rateNum, rateDen;
  std::vector<frameserver::FieldEdit> edits;
  unsigned fpsNum, fpsDen;
  double leastPooled;
};

TEST_F(CadencePlugin, RepairsSixHundredFieldsOfRealisticFilmIntoEveryFilmFrame) {
  const RepairCase cases[] = {
      {"clean 24", 0.0, 24, 1, {}, 48, 1, 45.0},
      {"noise 1.5, 24", 1.5, 24, 1, {}, 48, 1, 38.0},
      {"clean 23.976, edit", 0.0, 24000, 1001, {{337, 7}}, 48000, 1001, 40.0},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    frameserver::SyntheticFilmOptions o = SmallFilm(600, c.noise);
    // Enough picture for slow pans to show between fields of one parity.
    o.width = 352;
    o.height = 288;
    o.material = frameserver::FilmMaterial::Realistic;
    o.film_rate_num = c.rateNum;
    o.film_rate_den = c.rateDen;
    // Worked out again because SmallFilm assumes 24 frames/s: at 24000/1001 a field spans slightly
    // less of a film frame, and the first break would move off 0.37.
    o.phase = 1.0 - 0.37 * c.rateNum / (50.0 * c.rateDen);
    o.edits = c.edits;
    const Material m(o);
    const PClip repair =
        plugin->Invoke("CadenceReversal", AVSValue(std::vector<AVSValue>{m.fields, m.analysis})).AsClip();
    const VideoInfo& vi = repair->GetVideoInfo();
    EXPECT_EQ(vi.fps_numerator, c.fpsNum);
    EXPECT_EQ(vi.fps_denominator, c.fpsDen);
    // Every film frame the stream shows, none twice: the film's breaks plus one.
    const std::vector<double> breaks = m.film.TrueBreaks();
    // For the 24 frames/s film, breaks at 0.37 + k * 25/12 within 600 fields run from k = 0 to
    // 287: 288 breaks, 289 film frames, 578 output fields. The test stops on a mismatch because
    // the comparison below pairs frames by their index.
    ASSERT_EQ(vi.num_frames, 2 * static_cast<int>(breaks.size() + 1));
    // Output frame j against the j-th film frame the stream shows.
    std::vector<int> shown;
    for (int n = 0; n < 600; ++n) {
      for (const auto& share : m.film.FieldWeights(n)) {
        // Neighbouring fields share film frames, so a frame is listed only when its number exceeds
        // the last one; this relies on the numbers rising throughout the clip, across the edit
        // too. The small threshold leaves out shares that are mere rounding.
        if (share.weight > 1e-9 && (shown.empty() || share.film_frame > shown.back())) shown.push_back(share.film_frame);
      }
    }
    const PClip woven = frameserver::WeaveFields(repair, frameserver::FieldOrder::TopFirst);
    double total = 0.0, pixels = 0.0;
    // The first and last film frames are left out because the clip's ends can cut them short: the
    // first is on show for only 0.37 field.
    for (int j = 1; j + 1 < static_cast<int>(shown.size()); ++j) {
      const PVideoFrame a = woven->GetFrame(j, &env);
      const PVideoFrame b = m.truth->GetFrame(shown[static_cast<size_t>(j)], &env);
      for (int y = 0; y < a->GetHeight(); ++y) {
        for (int x = 0; x < a->GetRowSize(); ++x) {
          // Each frame is stepped by its own pitch, as the two may be laid out differently in
          // memory. Only luma is compared, the plane these calls give by default.
          const double d = static_cast<double>(a->GetReadPtr()[y * a->GetPitch() + x]) - b->GetReadPtr()[y * b->GetPitch() + x];
          total += d * d;
        }
      }
      pixels += static_cast<double>(a->GetRowSize()) * a->GetHeight();
    }
    // Loose: a model a field off, or a frame out of step, scores below 30 dB.
    EXPECT_GT(LumaPsnr(total, pixels), c.leastPooled);
  }
}

}  // namespace
