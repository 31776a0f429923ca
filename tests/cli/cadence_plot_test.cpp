// The picture of a cadence fit: the plot class on hand-made fits, and
// `analyse --plot` through the tool.
#include "cadence_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "tool_runner.h"

namespace {

using cli::CadencePlot;
using cli::CadenceReport;
using cli::CadenceSegmentReport;
using cli::FieldEstimate;

// One element of an SVG file: its name, attributes and the text directly in it.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  // Read appends each run of character data to the innermost open element, so text before, between
  // and after child elements ends up joined here, while a child's own text stays with the child.
  std::string text;

  // A missing attribute throws from at() and a value that does not start with a number throws from
  // stod, so either one fails the test instead of yielding zero.
  double Number(const std::string& attribute) const { return std::stod(attributes.at(attribute)); }
  // The class attribute is compared as one whole string, so an element with class "dot big" would
  // not count as a "dot".
  bool Is(const std::string& element, const std::string& class_name) const {
    const auto found = attributes.find("class");
    return name == element && found != attributes.end() && found->second == class_name;
  }
};

// Reads enough XML to check an SVG file: the declaration, matched and nested
// tags, quoted attributes, the five predefined entities, and nothing after
// the root. Failures are test failures; the elements in document order.
class SvgReader {
 public:
  // Only a reference is kept, so the text must outlive the reader; ReadSvg does both steps within
  // one expression.
  explicit SvgReader(const std::string& text) : text_(text) {}

  // Works in one pass: each turn takes the text up to the next '<', then the tag up to the next
  // '>'. Malformed tags break out of the loop, and the checks after it still run on what was read
  // so far.
  std::vector<Element> Read() {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    EXPECT_EQ(text_.compare(0, declaration.size(), declaration), 0) << text_.substr(0, 60);
    at_ = declaration.size();
    // Indexes rather than pointers, because push_back may move the elements while their parents
    // are still open.
    std::vector<size_t> open;  // indexes into elements of the tags not yet closed
    std::vector<Element> elements;
    bool root_closed = false;
    while (at_ < text_.size()) {
      const size_t tag = text_.find('<', at_);
      // After the last tag, tag is npos and the length is clamped to what is left, so trailing
      // text is still checked before the loop ends below.
      const std::string between = Unescaped(text_.substr(at_, tag - at_));
      if (open.empty()) {
        EXPECT_EQ(between.find_first_not_of(" \n"), std::string::npos) << "text outside the root: " << between;
      } else {
        elements[open.back()].text += between;
      }
      if (tag == std::string::npos) break;
      EXPECT_FALSE(root_closed) << "a second root at " << tag;
      // The first '>' ends the tag, even inside quotes. A raw '>' in a value, as in a="x>y",
      // therefore cuts the value short and Parse reports it as unterminated.
      const size_t end = text_.find('>', tag);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unclosed tag at " << tag;
        break;
      }
      const std::string inside = text_.substr(tag + 1, end - tag - 1);
      at_ = end + 1;
      // A closing tag must name the innermost open element exactly: after <g><text>, </g> is a
      // failure because "text" is still on top of the stack.
      if (inside[0] == '/') {
        if (open.empty() || elements[open.back()].name != inside.substr(1)) {
          ADD_FAILURE() << "unmatched </" << inside.substr(1) << "> at " << tag;
          break;
        }
        open.pop_back();
        root_closed = open.empty();
        continue;
      }
      const bool empty = inside.back() == '/';
      elements.push_back(Parse(empty ? inside.substr(0, inside.size() - 1) : inside));
      if (!empty) open.push_back(elements.size() - 1);
      // A self-closing tag closes the root only when nothing is open around it; a tag with content
      // leaves the root open until its closing tag empties the stack.
      root_closed = empty && open.empty();
    }
    EXPECT_TRUE(open.empty()) << open.size() << " elements left open";
    EXPECT_TRUE(root_closed);
    EXPECT_FALSE(elements.empty());
    if (!elements.empty()) {
      EXPECT_EQ(elements[0].name, "svg");
    }
    return elements;
  }

 private:
  // Takes the inside of a tag without its angle brackets and without the slash of an empty
  // element. On a malformed attribute it records a failure and returns what it has read up to
  // there.
  Element Parse(const std::string& inside) {
    Element element;
    size_t at = inside.find_first_of(" \n");
    element.name = inside.substr(0, at);
    EXPECT_FALSE(element.name.empty());
    while (at != std::string::npos && at < inside.size()) {
      at = inside.find_first_not_of(" \n", at);
      if (at == std::string::npos) break;
      const size_t equals = inside.find('=', at);
      if (equals == std::string::npos || equals + 1 >= inside.size() || inside[equals + 1] != '"') {
        ADD_FAILURE() << "attribute without a quoted value in <" << inside << ">";
        break;
      }
      const size_t close = inside.find('"', equals + 2);
      if (close == std::string::npos) {
        ADD_FAILURE() << "unterminated value in <" << inside << ">";
        break;
      }
      const std::string name = inside.substr(at, equals - at);
      EXPECT_EQ(element.attributes.count(name), 0u) << "attribute " << name << " twice";
      // For cx="12.5" at the start of the string, equals is 2 and close is 8, so the value starts
      // at 4 and has 8 - 2 - 2 = 4 characters.
      element.attributes[name] = Unescaped(inside.substr(equals + 2, close - equals - 2));
      at = close + 1;
      EXPECT_TRUE(at >= inside.size() || inside[at] == ' ') << "no space after an attribute in <" << inside << ">";
    }
    return element;
  }

  // Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and is not decoded again. An '&' that
  // starts no known entity is a failure and is dropped from the result.
  static std::string Unescaped(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Text between tags is already cut at '<', so this check matters for attribute values, where
      // a raw '<' is not allowed either.
      EXPECT_NE(text[i], '<');
      // The cast is needed where char is signed: UTF-8 bytes from 0x80 up would otherwise be
      // negative and count as control characters.
      EXPECT_TRUE(static_cast<unsigned char>(text[i]) >= 0x20 || text[i] == '\n' || text[i] == '\t')
          << "control character " << static_cast<int>(text[i]);
      if (text[i] != '&') {
        out += text[i];
        continue;
      }
      bool known = false;
      for (const auto& [entity, character] : kEntities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += character;
          // One less than the entity's length, because the loop's own ++i steps over the last
          // character: "&lt;" adds 3 here and 1 there.
          i += std::char_traits<char>::length(entity) - 1;
          known = true;
          break;
        }
      }
      EXPECT_TRUE(known) << "a bare & in " << text;
    }
    return out;
  }

  const std::string& text_;
  size_t at_ = 0;
};

std::vector<Element> ReadSvg(const std::string& svg) { return SvgReader(svg).Read(); }

size_t CountOf(const std::vector<Element>& elements, const std::string& name, const std::string& class_name) {
  return static_cast<size_t>(std::count_if(elements.begin(), elements.end(),
                                           [&](const Element& e) { return e.Is(name, class_name); }));
}

// Subpaths ("M...") of a path's data.
size_t MovesOf(const Element& path) {
  const std::string& d = path.attributes.at("d");
  // Counts absolute moves only; marks drawn with a relative 'm' would be missed.
  return static_cast<size_t>(std::count(d.begin(), d.end(), 'M'));
}

// A report as the plug-in writes it: each segment's breaks at phase +
// k * period inside it, and each later segment's first field (the cut).
CadenceReport ReportOf(const std::vector<CadenceSegmentReport>& segments) {
  CadenceReport report;
  report.segments = segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    const CadenceSegmentReport& s = segments[i];
    // The cut goes in before the segment's own breaks, which keeps the list in ascending order for
    // segments given in order.
    if (i > 0) report.breaks.push_back(s.first_field);
    // Phase counts from field 0 of the clip, not from the segment's start: with first field 301,
    // period 2 and phase 1.75, the first break kept is 301.75. The period must be positive or the
    // loop never ends.
    for (double x = s.phase; x < s.end_field; x += s.period) {
      // Strictly greater, so a break that falls exactly on a cut is not listed a second time.
      if (x > s.first_field) report.breaks.push_back(x);
    }
  }
  return report;
}

TEST(CadencePlot, DrawsADotPerEstimateATickPerBreakAndALinePerBoundary) {
  struct Case {
    const char* name;
    std::vector<CadenceSegmentReport> segments;
  };
  const Case cases[] = {
      {"one segment", {{0, 700, 25.0 / 12.0, 0.37, 0.9}}},
      {"an edit", {{0, 301, 25.0 / 12.0, 0.37, 0.9}, {301, 700, 25.0 / 12.0, 1.2, 0.8}}},
      {"an edit and a new period at a row's start",
       {{0, 120, 2.0, 0.5, 0.5}, {120, 500, 2.0, 1.0, 0.6}, {500, 640, 2.5, 0.25, 0.7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CadenceReport report = ReportOf(c.segments);
    // An estimate near every third break, some off it.
    std::vector<FieldEstimate> estimates;
    for (size_t k = 0; k < report.breaks.size(); k += 3) {
      // The offsets run from -0.03 to +0.03 fields and the confidences from 0.1 to 0.9; for k = 3
      // they are 0 and 0.7.
      const double x = report.breaks[k] + 0.01 * static_cast<double>(k % 7) - 0.03;
      estimates.push_back({static_cast<int>(std::floor(x)), x, 0.1 + 0.8 * static_cast<double>(k % 5) / 4.0});
    }
    const std::vector<Element> svg = ReadSvg(CadencePlot(report, estimates, "fit", "").Svg());
    EXPECT_EQ(CountOf(svg, "circle", "dot"), estimates.size());
    EXPECT_EQ(CountOf(svg, "path", "boundary"), c.segments.size() - 1);
    // Each segment named by its label, the whole label where there is room.
    std::vector<std::string> labels;
    for (const Element& e : svg) {
      if (e.Is("text", "segment")) labels.push_back(e.text);
    }
    ASSERT_EQ(labels.size(), c.segments.size());
    for (size_t i = 0; i < labels.size(); ++i) {
      const std::string number = std::to_string(i + 1);
      // A segment with little room may carry just its number, so both forms are accepted as long
      // as the number matches the segment's place in order.
      EXPECT_TRUE(labels[i] == number || labels[i].rfind("segment " + number, 0) == 0) << labels[i];
    }
    // An equality of two conditions: the full label must appear with a single segment and must be
    // absent from the last label when there are several. 25/12 prints as 2.0833333.
    EXPECT_EQ(labels.back().find(" frames/s (2.0833333 fields per frame), phase ") != std::string::npos,
              c.segments.size() == 1)  // later ones start too near the edge or the next
        << labels.back();
    size_t ticks = 0;
    for (const Element& e : svg) {
      // Ticks may share a path, so subpaths are counted rather than elements. The total includes
      // the cuts, which ReportOf lists as breaks.
      if (e.Is("path", "breaks")) ticks += MovesOf(e);
    }
    EXPECT_EQ(ticks, report.breaks.size());
    // One fit line per row, with the row count rounded up: 700 fields give 1199 / 500 = 2, and so
    // do 640.
    EXPECT_EQ(CountOf(svg, "path", "fit"), (c.segments.back().end_field + 499) / 500u);  // 500 fields a row
  }
}

// The y of the fit line nearest y: the fit of the row a mark is in.
double FitNear(const std::vector<Element>& svg, double y) {
  double best = 1e9;
  for (const Element& e : svg) {
    if (!e.Is("path", "fit")) continue;
    const std::string& d = e.attributes.at("d");
    // Reads the number after the first space of the path data, taken to be the y of its first
    // point; stod stops at whatever follows. This relies on rows lying far enough apart that a
    // mark is nearest to its own row's line.
    const double fit = std::stod(d.substr(d.find(' ') + 1));
    if (std::fabs(fit - y) < std::fabs(best - y)) best = fit;
  }
  return best;
}

TEST(CadencePlot, PlacesEachDotByItsDistanceToTheNearestBreakAndShadesItByConfidence) {
  // Breaks at 0.5, 2.5, ...; one at 301 (the cut), then 301.75, 303.75, ...
  const CadenceReport report = ReportOf({{0, 301, 2.0, 0.5, 1.0}, {301, 900, 2.0, 1.75, 1.0}});
  struct Case {
    double position, confidence;
    double residual;  // expected, as drawn: clipped to +-0.5
  };
  const Case cases[] = {
      {10.6, 0.9, 0.1},    {12.3, 0.9, -0.2},  {20.5, 0.2, 0.0},   {21.9, 0.9, -0.5},  // 0.6 before 22.5: clipped
      {301.2, 0.9, 0.2},   {301.6, 0.9, -0.15},  // either side of the cut's neighbours
      {640.25, 0.9, 0.5},  // in the second row, half a field after 639.75: at the edge
      {899.9, 0.9, 0.15},  // the clip's last break is 899.75
  };
  std::vector<FieldEstimate> estimates;
  // Cases, estimates and dots are matched by index further down, so this also relies on dots being
  // drawn in the order of the estimates.
  for (const Case& c : cases) estimates.push_back({static_cast<int>(std::floor(c.position)), c.position, c.confidence});
  const std::vector<Element> svg = ReadSvg(CadencePlot(report, estimates, "fit", "").Svg());
  std::vector<const Element*> dots;
  for (const Element& e : svg) {
    if (e.Is("circle", "dot")) dots.push_back(&e);
  }
  ASSERT_EQ(dots.size(), std::size(cases));
  // Pixels per field of residual, from the dot drawn at +0.1.
  const double scale = (FitNear(svg, dots[0]->Number("cy")) - dots[0]->Number("cy")) / 0.1;
  // SVG's y grows downwards, so a positive residual must give a smaller cy than the fit line. The
  // assertion catches a flipped axis and also keeps the divisions below away from zero.
  ASSERT_GT(scale, 20.0);
  for (size_t i = 0; i < dots.size(); ++i) {
    const double cy = dots[i]->Number("cy");
    // Worked through for 301.6: the nearest break is 301.75, not the cut at 301, so the expected
    // residual is -0.15.
    EXPECT_NEAR((FitNear(svg, cy) - cy) / scale, cases[i].residual, 0.01) << "estimate at " << cases[i].position;
  }
  EXPECT_LT(dots[2]->Number("fill-opacity"), dots[0]->Number("fill-opacity"));
  // Along x, the dot lies under its position: 2 px a field.
  EXPECT_NEAR(dots[1]->Number("cx") - dots[0]->Number("cx"), 2.0 * (12.3 - 10.6), 0.11);
}

TEST(CadencePlot, EscapesItsTextsAndKeepsTheFileWellFormed) {
  const CadenceReport report = ReportOf({{0, 100, 2.0, 0.5, 1.0}});
  // Markup, quotes, a byte that is no UTF-8, a control character, and UTF-8.
  const std::string title = "Cadence fit of <a&b> \"c\" 'd' \xFF\x01 caf\xC3\xA9";
  const std::vector<Element> svg = ReadSvg(CadencePlot(report, {}, title, "part & <note>").Svg());
  std::vector<std::string> texts;
  for (const Element& e : svg) {
    if (e.name == "text") texts.push_back(e.text);
  }
  // Each of the two unusable bytes becomes its own U+FFFD, while the valid UTF-8 stays. The markup
  // appears raw here because the reader has already decoded the entities.
  const std::string shown = "Cadence fit of <a&b> \"c\" 'd' \xEF\xBF\xBD\xEF\xBF\xBD caf\xC3\xA9";
  EXPECT_NE(std::find(texts.begin(), texts.end(), shown), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "part & <note>"), texts.end());

  // Nothing to draw is still a picture.
  const std::vector<Element> empty = ReadSvg(CadencePlot({}, {{3, 3.5, 0.5}}, "empty", "").Svg());
  // With no breaks there is nothing to measure the estimate at 3.5 against, so it gets no dot, yet
  // ReadSvg still insists on a complete svg root.
  EXPECT_EQ(CountOf(empty, "circle", "dot"), 0u);
}

TEST(CadencePlot, KeepsALongClipWithinFortyRowsAndAFewMegabytes) {
  // Two hours of fields, every one with an estimate: half near the fit,
  // half anywhere, the worst a picture can hold.
  const int fields = 360000;
  const CadenceReport report = ReportOf({{0, 200000, 25.0 / 12.0, 0.37, 0.9}, {200000, fields, 25.0 / 12.0, 1.0, 0.9}});
  // A fixed seed, so the engine delivers the same sequence on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> anywhere(-0.6, 0.6);
  std::normal_distribution<double> near(0.0, 0.01);
  std::vector<FieldEstimate> estimates;
  for (double x : report.breaks) {
    // One estimate per break, about 360000 * 12 / 25 = 172800 in all. Even ones scatter by about
    // 0.01 fields; odd ones reach up to 0.6, past the plot's clip at 0.5.
    const double position = x + (estimates.size() % 2 == 0 ? near(random) : anywhere(random));
    estimates.push_back({static_cast<int>(std::floor(position)), position, 0.5});
  }
  const std::string text = CadencePlot(report, estimates, "long", "").Svg();
  EXPECT_LT(text.size(), 5u << 20);
  const std::vector<Element> svg = ReadSvg(text);
  // At 500 fields a row this clip would need 720 rows; staying within 40 means at least 9000
  // fields in a row.
  EXPECT_LE(CountOf(svg, "path", "fit"), 40u);
  // At this density the estimates are expected as cells instead of single dots.
  EXPECT_EQ(CountOf(svg, "circle", "dot"), 0u);
  EXPECT_EQ(CountOf(svg, "path", "boundary"), 1u);
  size_t cells = 0;
  for (const Element& e : svg) {
    if (e.Is("path", "cells")) cells += MovesOf(e);
  }
  // The lower bound keeps the next check meaningful: a picture without any cells would pass the
  // upper bound too.
  EXPECT_GT(cells, 1000u);
  EXPECT_LE(cells, 40u * CadencePlot::kCellColumns * 21u);
}

// Through the tool.

using cli_test::ReadFile;
using cli_test::RunTool;
using cli_test::ScratchDirectory;

std::vector<std::string> FilesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    names.push_back(entry.path().lexically_relative(directory).string());
  }
  // Directory iteration has no defined order, so the names are sorted to make comparisons stable.
  // Subdirectories are listed as well as files.
  std::sort(names.begin(), names.end());
  return names;
}

class AnalysePlot : public ::testing::Test {
 protected:
  void SetUp() override {
    frameserver::SyntheticFilmOptions options;
    options.width = 176;
    options.height = 144;
    options.fields = 400;
    // 12/25 is the inverse of the 25/12 period used above, so 0.37 fields become 0.1776 and the
    // phase is 0.8224.
    options.phase = 1.0 - 0.37 * 12.0 / 25.0;
    options.edits = {{201, 1}};  // a field cut out: the phase jumps there
    cli_test::WriteInterlacedFilm(dir / "in.y4m", options);
  }
  ScratchDirectory dir;
};

TEST_F(AnalysePlot, DrawsTheFitBesideTheLinesAndToStandardOutput) {
  const auto plain = RunTool({"analyse", "in.y4m", "--json", "cadence.json"}, dir.Path());
  const auto plotted = RunTool({"analyse", "in.y4m", "--plot", "fit.svg"}, dir.Path());
  const auto piped = RunTool({"analyse", "in.y4m", "--plot=-", "--json", "again.json"}, dir.Path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(plotted.status, 0) << plotted.err;
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Writing the plot to a file must leave the printed lines as they were; with --plot=- the
  // picture takes their place on standard output, byte for byte the same as the file.
  EXPECT_EQ(plotted.out, plain.out);
  EXPECT_EQ(piped.out, ReadFile(dir / "fit.svg"));
  EXPECT_EQ(ReadFile(dir / "again.json"), ReadFile(dir / "cadence.json"));

  // A path on the command line means where it was typed, also with -C.
  const auto moved = RunTool({"analyse", "in.y4m", "-C", "elsewhere", "--plot", "moved.svg"}, dir.Path());
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "moved.svg"));

  const std::vector<Element> svg = ReadSvg(piped.out);
  const size_t segments = static_cast<size_t>(
      std::count(plain.out.begin(), plain.out.end(), '\n') - 1);  // a line each, then the totals
  ASSERT_GE(segments, 2u) << plain.out;
  EXPECT_EQ(CountOf(svg, "path", "boundary"), segments - 1);
  EXPECT_EQ(CountOf(svg, "text", "segment"), segments);
  const size_t dots = CountOf(svg, "circle", "dot");
  EXPECT_GT(dots, 50u);
  // 400 is the number of fields in the input, so there is at most one dot per field.
  EXPECT_LE(dots, 400u);
}

TEST_F(AnalysePlot, RefusesOutputsItCannotWriteBeforeAnyWork) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"analyse", "in.y4m", "--plot", "missing/fit.svg"}, 1, "missing/fit.svg"},
      {{"analyse", "in.y4m", "--json", "cadence.json", "--plot", "missing/fit.svg"}, 1, "missing/fit.svg"},
      {{"analyse", "in.y4m", "--json", "-", "--plot", "-"}, 2,
       "--json - and --plot - cannot both go to standard output"},
      {{"analyse", "in.y4m", "--plot"}, 2, "option --plot needs a value"},
      {{"repair", "in.y4m", "-o", "o.y4m", "--plot", "fit.svg"}, 2, "morvane repair takes no option --plot"},
  };
  for (const Case& c : cases) {
    const auto result = RunTool(c.arguments, dir.Path());
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    // The directory is shared by all cases, so the input must still be alone in it after each one.
    // In the second case this means that cadence.json, although writable, must not be left behind.
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"in.y4m"});
  }
}

}  // namespace
