// `compare --json` and `info --json`: the figures of the text reports, by
// name, in a form scripts parse; and `morvane --version`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>
#include <string>

#include "tool_runner.h"

namespace {

using cli_test::RunTool;
using cli_test::ScratchDirectory;
using nlohmann::json;

// The text after the label on the line that starts with it.
std::string After(const std::string& out, const std::string& label) {
  // The first match counts, so callers pass the label with its colon and padding, and the result
  // starts at the value. A missing label gives an empty string, which then fails the caller's
  // comparison.
  const size_t at = out.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return out.substr(from, out.find('\n', from) - from);
}

std::string TwoDecimals(const json& psnr) {
  // An infinite PSNR, from identical planes, is carried as the string "inf" because JSON has no
  // number for it. It passes through unchanged; numbers are rounded to the two decimals of the
  // text report.
  if (psnr.is_string()) return psnr.get<std::string>();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", psnr.get<double>());
  return text;
}

// Frames 0 to 5 of a ramp; B differs from A in frame 2 only, and is shifted
// by one frame, so the offset search has something to find.
void WriteClips(const ScratchDirectory& dir) {
  // The highest luma value is 20 + 9 * 6 + 15 + 7 = 96, in B's last frame, so the cast to a byte
  // never wraps.
  auto ramp = [](int n, int plane, int x, int y) { return static_cast<uint8_t>(plane == 0 ? 20 + 9 * n + x + y : 100 + n); };
  cli_test::WriteY4mFile(dir / "a.y4m", 16, 8, 6, "F25:1 Ip C420jpeg", ramp);
  cli_test::WriteY4mFile(dir / "b.y4m", 16, 8, 6, "F25:1 Ip C420jpeg", [&](int n, int plane, int x, int y) {
    const int m = n + 1;  // B's frame n is A's frame n + 1
    // Only luma in the four left columns of A's frame 2 is raised, so that frame has a finite luma
    // PSNR while its chroma stays identical.
    return static_cast<uint8_t>(ramp(m, plane, x, y) + (m == 2 && plane == 0 && x < 4 ? 6 : 0));
  });
}

TEST(JsonOutput, CompareCarriesEveryFigureOfTheText) {
  ScratchDirectory dir;
  WriteClips(dir);
  const auto text = RunTool({"compare", "a.y4m", "b.y4m"}, dir.Path());
  const auto result = RunTool({"compare", "a.y4m", "b.y4m", "--json"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const json report = json::parse(result.out);

  EXPECT_EQ(report["a"], "a.y4m");
  EXPECT_EQ(report["b"], "b.y4m");
  // The offset is B's frame number less A's: A's frame 1 is B's frame 0. With six frames each, a
  // shift of one leaves five pairs, A's 1 to 5.
  EXPECT_EQ(report["offset"], -1);
  EXPECT_EQ(report["frames_a"], 6);
  EXPECT_EQ(report["frames_b"], 6);
  EXPECT_EQ(report["frames_compared"], 5);
  const std::string compared = "frames compared: 5 (A 6, B 6)";
  EXPECT_NE(text.out.find(compared), std::string::npos) << text.out;
  EXPECT_NE(After(text.out, "best offset:     ").find("Y PSNR at offset 0: " + TwoDecimals(report["luma_psnr_at_offset_0"])),
            std::string::npos);
  // The expected line is built from the JSON figures, so the two reports must agree to the last
  // printed digit.
  EXPECT_EQ(After(text.out, "Y PSNR:          "), TwoDecimals(report["luma_psnr"]["pooled"]) + " dB pooled, worst frame " +
                                                      TwoDecimals(report["luma_psnr"]["worst_frame"]) + " dB");
  EXPECT_EQ(After(text.out, "UV PSNR:         "), TwoDecimals(report["chroma_psnr"]["pooled"]) + " dB pooled");

  // Per frame: A's frame 2 is B's frame 1 and the only one that differs.
  ASSERT_EQ(report["frames"].size(), 5u);
  for (const json& frame : report["frames"]) {
    const int a = frame["frame_a"];
    EXPECT_EQ(frame["frame_b"], a - 1);
    if (a == 2) {
      EXPECT_TRUE(frame["luma_psnr"].is_number());
      EXPECT_EQ(frame["chroma_psnr"], "inf");
    } else {
      EXPECT_EQ(frame["luma_psnr"], "inf") << a;
    }
    // Rebuilds the frame's row as the text report should show it, for A's frame 2 as "2 1", its
    // luma PSNR and "inf".
    std::ostringstream line;
    line << a << " " << a - 1 << " " << TwoDecimals(frame["luma_psnr"]) << " " << TwoDecimals(frame["chroma_psnr"]);
    std::istringstream words(text.out);
    std::string row;
    bool found = false;
    // Each line is split into words and joined with single blanks, so column widths do not matter
    // to the match.
    for (std::string l; std::getline(words, l);) {
      std::istringstream w(l);
      std::string joined, word;
      while (w >> word) joined += (joined.empty() ? "" : " ") + word;
      if (joined == line.str()) found = true;
    }
    EXPECT_TRUE(found) << line.str() << "\n" << text.out;
  }

  // The summary drops the list of frames but must keep the same pooled and worst figures.
  const auto summary = RunTool({"compare", "a.y4m", "b.y4m", "--json", "--summary"}, dir.Path());
  const json brief = json::parse(summary.out);
  EXPECT_FALSE(brief.contains("frames"));
  EXPECT_EQ(brief["luma_psnr"], report["luma_psnr"]);
}

TEST(JsonOutput, InfoCarriesEveryFigureOfTheText) {
  ScratchDirectory dir;
  cli_test::WriteY4mFile(dir / "clip.y4m", 32, 16, 7, "F30000:1001 It C420mpeg2",
                         [](int, int, int, int) { return uint8_t{90}; });
  const auto text = RunTool({"info", "clip.y4m"}, dir.Path());
  const auto result = RunTool({"info", "clip.y4m", "--json"}, dir.Path());
  ASSERT_EQ(result.status, 0) << result.err;
  const json info = json::parse(result.out);
  EXPECT_EQ(info["file"], "clip.y4m");
  EXPECT_EQ(info["width"], 32);
  EXPECT_EQ(info["height"], 16);
  EXPECT_EQ(info["rate"]["numerator"], 30000);
  EXPECT_EQ(info["rate"]["denominator"], 1001);
  EXPECT_DOUBLE_EQ(info["rate"]["frames_per_second"].get<double>(), 30000.0 / 1001);
  EXPECT_EQ(info["frames"], 7);
  // 7 * 1001 is exact in integers and the division is in floating point: 7007 / 30000.0 is about
  // 0.2336 s, which the text shows as 0.234.
  EXPECT_DOUBLE_EQ(info["seconds"].get<double>(), 7 * 1001 / 30000.0);
  EXPECT_EQ(info["field_order"], "tff");
  EXPECT_EQ(info["colour_space"], "420mpeg2");

  char rate[64], frames[64];
  // With six significant digits 30000/1001 prints as 29.97, since %g drops trailing zeros.
  std::snprintf(rate, sizeof rate, "30000/1001 (%.6g frames/s)", info["rate"]["frames_per_second"].get<double>());
  std::snprintf(frames, sizeof frames, "7 (%.3f s)", info["seconds"].get<double>());
  EXPECT_EQ(After(text.out, "size:        "), "32x16");
  EXPECT_EQ(After(text.out, "rate:        "), rate);
  EXPECT_EQ(After(text.out, "frames:      "), frames);
  EXPECT_EQ(After(text.out, "field order: "), info["field_order_text"].get<std::string>());
  // JSON gives the colour space without the C that the y4m tag and the text carry.
  EXPECT_EQ(After(text.out, "format:      "), info["format"].get<std::string>() + ", C420mpeg2");
}

TEST(JsonOutput, JsonIsForCompareAndInfoOnly) {
  ScratchDirectory dir;
  // x.y4m is never written, yet the error must be about the option, so options have to be checked
  // before the input is opened.
  const auto result = RunTool({"repair", "x.y4m", "-o", "y.y4m", "--json"}, dir.Path());
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("morvane repair takes no option --json"), std::string::npos) << result.err;
}

TEST(Version, NamesTheToolAndTheMediaLibraries) {
  ScratchDirectory dir;
  const auto result = RunTool({"--version"}, dir.Path());
  EXPECT_EQ(result.status, 0);
  // rfind with position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(result.out.rfind("morvane 0.", 0), 0u) << result.out;
  // The libavcodec line stands for a loaded FFmpeg module, so this test needs the module in place.
  EXPECT_NE(result.out.find("libavcodec "), std::string::npos) << result.out;
}

}  // namespace
