// --start and --duration: a part of a film gives the frames a run over the
// whole film gives for that stretch, with its sound cut to match.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/y4m_reader.h"
#include "media_probe.h"
#include "part.h"
#include "psnr.h"
#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;

constexpr int kFields = 1000;  // 500 frames, 20 s at 25 frames/s

// The first output frame (24 frames/s) that starts at or after the start of
// an input frame (25 frames/s).
int64_t FilmFrame(int64_t input_frame) { return (input_frame * 24 + 24) / 25; }

// The repair models, each with where a whole run's output frames start. The
// twelve-break model's frame k starts k/24 s into the input; the cadence
// model's film frames start where its fit puts the breaks (the film here is
// 0.37 film frame late: its breaks lie at (k - 0.37) * 25 / 12 fields, not
// at k/24 s).
struct Model {
  const char* name;
  std::vector<std::string> (*flags)();
};
const Model kModels[] = {
    {"cadence", [] { return std::vector<std::string>{}; }},
    {"twelve-break", [] { return std::vector<std::string>{"--model", "twelve-break"}; }},
};

class FilmPart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_dir_ = new ScratchDirectory;
    cli_test::WriteBlendedFilmVob(Vob(), kFields);
    for (const Model& model : kModels) {
      std::vector<std::string> arguments{"repair", Vob(), "-o", WholeName(model)};
      for (const std::string& flag : model.flags()) arguments.push_back(flag);
      const auto whole = RunTool(arguments, source_dir_->Path());
      ASSERT_EQ(whole.status, 0) << model.name << ": " << whole.err;
    }
    const auto marked = RunTool({"show-breaks", Vob(), "-o", "marked.y4m"}, source_dir_->Path());
    ASSERT_EQ(marked.status, 0) << marked.err;
    const auto cadence = RunTool({"analyse", Vob(), "--json", "-"}, source_dir_->Path());
    ASSERT_EQ(cadence.status, 0) << cadence.err;
    breaks_ = new std::vector<double>(nlohmann::json::parse(cadence.out).at("breaks").get<std::vector<double>>());
  }
  static void TearDownTestSuite() {
    delete source_dir_;
    source_dir_ = nullptr;
    delete breaks_;
    breaks_ = nullptr;
  }
  static std::string Vob() { return (*source_dir_ / "film.vob").string(); }
  static std::filesystem::path Whole(const std::string& name) { return *source_dir_ / name; }
  static std::string WholeName(const Model& model) { return std::string("whole-") + model.name + ".y4m"; }
  static std::filesystem::path Whole(const Model& model) { return Whole(WholeName(model)); }

  // Where output frame k of a whole run starts, in fields; k may be the
  // frame count, for the end of the last frame.
  static double StartField(const Model& model, int64_t k) {
    if (std::string(model.name) == "twelve-break") return k * 50.0 / 24.0;
    if (k == 0) return 0.0;
    return static_cast<size_t>(k) <= breaks_->size() ? (*breaks_)[k - 1] : kFields;
  }
  // The first output frame of a whole run that starts at or after field.
  static int64_t FrameFrom(const Model& model, int field) {
    if (std::string(model.name) == "twelve-break") return FilmFrame(field / 2);
    int64_t k = 0;
    while (static_cast<size_t>(k) <= breaks_->size() && StartField(model, k) < field) ++k;
    return k;
  }
  static std::vector<std::string> Arguments(const Model& model, std::vector<std::string> arguments) {
    for (const std::string& flag : model.flags()) arguments.push_back(flag);
    return arguments;
  }

  ScratchDirectory dir_;

 private:
  static ScratchDirectory* source_dir_;
  static std::vector<double>* breaks_;
};

ScratchDirectory* FilmPart::source_dir_ = nullptr;
std::vector<double>* FilmPart::breaks_ = nullptr;

TEST_F(FilmPart, APartHasTheWholeRunsFramesOfItsStretch) {
  struct Case {
    const char* start;  // empty: from the beginning
    const char* duration;  // empty: to the end
    int first_frame, end_frame;  // of the input
  } cases[] = {
      {"", "1.5", 0, 38},                  // from the first field
      {"1.2", "1", 30, 55},                // inside, not on a block boundary
      {"00:00:02.000", "25f", 50, 75},     // on a block boundary, frame count as length
      {"449f", "", 449, 500},              // to the last field
      {"0:04", "0.04", 100, 101},          // a single input frame
      {"12", "2", 300, 350},               // far from both ends: the cadence repair reads [350, 950)
  };
  frameserver::Environment env;
  for (const Model& model : kModels) {
    const PClip whole = frameserver::OpenY4m(Whole(model).string());
    for (const Case& c : cases) {
      std::vector<std::string> arguments = Arguments(model, {"repair", Vob(), "-o", "part.y4m"});
      if (*c.start) arguments.insert(arguments.end(), {"--start", c.start});
      if (*c.duration) arguments.insert(arguments.end(), {"--duration", c.duration});
      const auto result = RunTool(arguments, dir_.Path());
      ASSERT_EQ(result.status, 0) << model.name << " " << c.start << ": " << result.err;

      const PClip part = frameserver::OpenY4m((dir_ / "part.y4m").string());
      const int first = static_cast<int>(FrameFrom(model, 2 * c.first_frame));
      const int end = std::min(static_cast<int>(FrameFrom(model, 2 * c.end_frame)), whole->GetVideoInfo().num_frames);
      ASSERT_GT(end, first) << model.name << " " << c.start;
      ASSERT_EQ(part->GetVideoInfo().num_frames, end - first) << model.name << " " << c.start << " " << c.duration;
      for (int k = 0; k < end - first; ++k) {
        const cli::FrameError error = cli::CompareFrames(*part->GetFrame(k, &env), *whole->GetFrame(first + k, &env));
        EXPECT_GE(error.luma.Psnr(), 50.0) << model.name << " " << c.start << " frame " << k;
        EXPECT_GE(error.chroma.Psnr(), 50.0) << model.name << " " << c.start << " frame " << k;
      }
    }
  }
}

TEST_F(FilmPart, TheCadenceRunsFramesFollowItsBreaks) {
  // The whole run has a frame for each break and one before the first, and
  // its film does not start at k/24 s, so the cadence cases above test the
  // breaks, not the film rate. (MPEG-2 moves the fitted breaks by about 0.02
  // field.)
  const Model& cadence = kModels[0];
  const PClip whole = frameserver::OpenY4m(Whole(cadence).string());
  EXPECT_EQ(static_cast<size_t>(whole->GetVideoInfo().num_frames), FrameFrom(cadence, kFields + 1));
  EXPECT_NEAR(StartField(cadence, 1), 0.63 * 25 / 12, 0.05);
}

TEST_F(FilmPart, APartWithoutTheStartOfAFilmFrameIsRefused) {
  struct Case {
    const Model& model;
    const char* start;  // an input frame whose two fields hold no start of an output frame
  } cases[] = {
      // Film frame 24 starts at 1 s, film frame 23 before 0.96 s: input frame
      // 24 ([0.96 s, 1 s)) holds the start of none.
      {kModels[1], "24f"},
      // Breaks near (k - 0.37) * 25 / 12 fields: 117.96 and 120.05 lie either
      // side of input frame 59's fields 118 and 119.
      {kModels[0], "59f"},
  };
  for (const Case& c : cases) {
    const int field = 2 * std::stoi(c.start);
    ASSERT_EQ(FrameFrom(c.model, field), FrameFrom(c.model, field + 2)) << c.model.name << ": the case holds a start";
    const auto result =
        RunTool(Arguments(c.model, {"repair", Vob(), "--start", c.start, "--duration", "1f", "-o", "part.y4m"}),
                dir_.Path());
    EXPECT_EQ(result.status, 2) << c.model.name;
    EXPECT_NE(result.err.find("the part holds no start of an output frame (24/1 frames/s); give a longer --duration"),
              std::string::npos)
        << c.model.name << ": " << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "part.y4m")) << c.model.name;
  }
}

TEST_F(FilmPart, APartsSoundIsTheInputsPacketsOfItsStretch) {
  for (const Model& model : kModels) {
    const auto result = RunTool(
        Arguments(model, {"repair", Vob(), "--start", "2.3", "--duration", "1.5", "-o", "part.mkv"}), dir_.Path());
    ASSERT_EQ(result.status, 0) << model.name << ": " << result.err;
    const auto mkv = dir_ / "part.mkv";
    EXPECT_EQ(cli_test::StreamKinds(mkv), (std::vector<std::string>{"ffv1,video", "mp2,audio"})) << model.name;

    // Input frames [58, 96), fields [116, 192): the output frames that start
    // there, and the sound from the first one's start to the next one's.
    const int64_t first = FrameFrom(model, 116), end = FrameFrom(model, 192);
    const double from = StartField(model, first) / 50.0, to = StartField(model, end) / 50.0;
    const auto hashes = cli_test::DecodedFrameHashes(mkv);
    const auto whole = cli_test::DecodedFrameHashes(Whole(model));
    ASSERT_EQ(hashes.size(), static_cast<size_t>(end - first)) << model.name;
    // The cadence part's frames come from a fit of the fields read, so they
    // match the whole run's to within 50 dB (tested above), not byte for byte.
    if (std::string(model.name) == "twelve-break") {
      EXPECT_TRUE(std::equal(hashes.begin(), hashes.end(), whole.begin() + first)) << model.name;
    }

    const double in_video = cli_test::Packets(Vob(), "v").front().time;
    std::vector<cli_test::Packet> expected;
    for (const auto& packet : cli_test::Packets(Vob(), "a")) {
      const double at = packet.time - in_video;
      if (at >= from && at < to) expected.push_back({at - from, packet.hash});
    }
    const auto audio = cli_test::Packets(mkv, "a");
    double out_video = 1e300;
    for (const auto& packet : cli_test::Packets(mkv, "v")) out_video = std::min(out_video, packet.time);
    ASSERT_EQ(audio.size(), expected.size()) << model.name;
    ASSERT_FALSE(audio.empty()) << model.name;
    for (size_t i = 0; i < audio.size(); ++i) {
      EXPECT_EQ(audio[i].hash, expected[i].hash) << model.name << " packet " << i;
      EXPECT_NEAR(audio[i].time - out_video, expected[i].time, 0.0015) << model.name << " packet " << i;
    }
  }
}

TEST_F(FilmPart, APartOfAnInputNamedFromTheCurrentFolderIsReadAgainAfterTheCache) {
  // The cadence part is analysed twice; with the smallest cache the second
  // pass must open the file again, from wherever the tool stands meanwhile.
  std::filesystem::create_symlink(Vob(), dir_ / "film.vob");
  const auto result = RunTool({"repair", "film.vob", "--duration", "5", "--cache-mb", "16", "-o", "part.y4m"},
                              dir_.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const PClip part = frameserver::OpenY4m((dir_ / "part.y4m").string());
  EXPECT_EQ(part->GetVideoInfo().num_frames, FrameFrom(kModels[0], 250));
}

TEST_F(FilmPart, ShowBreaksOfAPartMarksItsFieldsAsTheWholeRunDoes) {
  const auto result =
      RunTool({"show-breaks", Vob(), "--start", "1.5", "--duration", "2", "-o", "part.y4m"}, dir_.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const auto part = cli_test::DecodedFrameHashes(dir_ / "part.y4m");
  const auto whole = cli_test::DecodedFrameHashes(Whole("marked.y4m"));
  ASSERT_EQ(part.size(), 50u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 38));
}

TEST_F(FilmPart, ReportsOnAPartSayWhereTheirFieldsStart) {
  const auto result = RunTool({"breaks", Vob(), "--start", "3", "--duration", "1"}, dir_.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("the part is fields 150 to 199 of the input; the reports count from field 100, "
                            "the first field read (150 fields read)"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "breaks.txt"));
}

TEST(PartOptions, TimesAndFrameNumbers) {
  struct Case {
    const char* text;
    bool frames;
    double value;
  } cases[] = {
      {"12.5", false, 12.5}, {".5", false, 0.5},        {"0", false, 0.0},          {"1:30", false, 90.0},
      {"01:02:03.5", false, 3723.5}, {"250f", true, 250}, {"0f", true, 0},
  };
  for (const Case& c : cases) {
    const cli::TimePoint point = cli::ParseTimePoint("--start", c.text);
    EXPECT_EQ(point.is_frames, c.frames) << c.text;
    EXPECT_DOUBLE_EQ(c.frames ? static_cast<double>(point.frames) : point.seconds, c.value) << c.text;
  }
  for (const char* bad : {"", "-1", "1:75", "01:60:00", "abc", "f", "1.", "1:2:3:4", "12fx", "1.5f", "1e3", " 1"}) {
    EXPECT_THROW(cli::ParseTimePoint("--start", bad), std::runtime_error) << "'" << bad << "'";
  }
}

TEST(PartOptions, TheReadStretchStartsOnABlockAndReachesPastThePart) {
  struct Case {
    const char* start;
    const char* duration;
    int first_field, end_field, read_first, read_end;
  } cases[] = {
      {"0", "1", 0, 50, 0, 100},
      {"1", "1", 50, 100, 0, 150},
      {"3", "1", 150, 200, 100, 250},
      {"3.02", "0.04", 152, 154, 100, 250},
      {"39", "10", 1950, 2000, 1900, 2000},  // clamped to the end
      {"999f", "", 1998, 2000, 1900, 2000},
  };
  for (const Case& c : cases) {
    cli::PartRequest request;
    request.start = cli::ParseTimePoint("--start", c.start);
    if (*c.duration) request.duration = cli::ParseTimePoint("--duration", c.duration);
    const cli::Part part = cli::PlanPart(request, 1000, 25, 1, 2);
    EXPECT_EQ(part.first_field, c.first_field) << c.start;
    EXPECT_EQ(part.end_field, c.end_field) << c.start;
    EXPECT_EQ(part.read_first, c.read_first) << c.start;
    EXPECT_EQ(part.read_end, c.read_end) << c.start;
  }
  // The cadence repair's wider stretch keeps the block boundaries.
  struct Wide {
    const char* start;
    int read_first, read_end;
  } wide[] = {{"3", 0, 450}, {"10.02", 250, 850}, {"39", 1700, 2000}};
  for (const Wide& c : wide) {
    cli::PartRequest request;
    request.start = cli::ParseTimePoint("--start", c.start);
    request.duration = cli::ParseTimePoint("--duration", "1");
    const cli::Part part = cli::WidenRead(cli::PlanPart(request, 1000, 25, 1, 2), 250, 2000);
    EXPECT_EQ(part.read_first, c.read_first) << c.start;
    EXPECT_EQ(part.read_end, c.read_end) << c.start;
  }
  cli::PartRequest late;
  late.start = cli::ParseTimePoint("--start", "40");
  EXPECT_THROW(cli::PlanPart(late, 1000, 25, 1, 2), std::runtime_error);
  cli::PartRequest empty;
  empty.duration = cli::ParseTimePoint("--duration", "0f");
  EXPECT_THROW(cli::PlanPart(empty, 1000, 25, 1, 2), std::runtime_error);
}

TEST(PartOptions, CadenceFramesAreKeptByWhereTheyStart) {
  // breaks count from the first field read; frame 0 starts there.
  struct Case {
    const char* start;
    const char* duration;
    std::vector<double> breaks;
    int first, end;
    double from_seconds, to_seconds;
  } cases[] = {
      // Read from field 100: starts 100, 110, 149.99, 150, 175.5, 199.99, 200,
      // 240; the part is [150, 200): a start on its first field is in, one on
      // its end field is out.
      {"3", "1", {10, 49.99, 50, 75.5, 99.99, 100, 140}, 3, 6, 3.0, 4.0},
      // From the first field: frame 0 starts in the part.
      {"0", "1", {0.5, 30, 50}, 0, 3, 0.0, 1.0},
      // To the last field: the last frame ends where the fields read end.
      {"39", "10", {60, 80}, 1, 3, 39.2, 40.0},
  };
  for (const Case& c : cases) {
    cli::PartRequest request;
    request.start = cli::ParseTimePoint("--start", c.start);
    request.duration = cli::ParseTimePoint("--duration", c.duration);
    const cli::Part part = cli::PlanPart(request, 1000, 25, 1, 2);
    const cli::PartCut cut = cli::CutAtBreaks(part, c.breaks, cli::Rates{}, 2);
    EXPECT_EQ(cut.first, c.first) << c.start;
    EXPECT_EQ(cut.end, c.end) << c.start;
    EXPECT_DOUBLE_EQ(cut.from_seconds, c.from_seconds) << c.start;
    EXPECT_DOUBLE_EQ(cut.to_seconds, c.to_seconds) << c.start;
  }
  cli::PartRequest request;
  request.start = cli::ParseTimePoint("--start", "3");
  request.duration = cli::ParseTimePoint("--duration", "1");
  const cli::Part part = cli::PlanPart(request, 1000, 25, 1, 2);
  EXPECT_THROW(cli::CutAtBreaks(part, {49, 101}, cli::Rates{}, 2), std::runtime_error);  // 149, then 201
}

TEST(PartOptions, OutputFramesFollowTheFilmRate) {
  cli::Rates pal;  // 25 -> 24
  EXPECT_EQ(cli::FilmFrameAt(0, pal), 0);
  EXPECT_EQ(cli::FilmFrameAt(1, pal), 1);
  EXPECT_EQ(cli::FilmFrameAt(25, pal), 24);
  EXPECT_EQ(cli::FilmFrameAt(26, pal), 25);
  cli::Rates ntsc{30000, 1001, 24000, 1001};
  EXPECT_EQ(cli::FilmFrameAt(5, ntsc), 4);
  EXPECT_EQ(cli::FilmFrameAt(6, ntsc), 5);
}

}  // namespace
