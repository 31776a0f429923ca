/*
 * Draws a cadence report and its per-field estimates as one SVG string. The constructor sorts the
 * breaks and the estimates, and the binary searches in the drawing methods and in Residual rely on
 * that order. Svg cuts the clip into rows and gives each a Row, which maps fields and residuals to
 * pixels; the drawing methods append to the same string, so their call order is the stacking
 * order. FieldsPerRow settles whether estimates appear as single dots or as shaded cells, and the
 * legend follows the same choice.
 */
#include "cadence_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

namespace cli {
namespace {

// Geometry in SVG user units (pixels).
constexpr double kLeft = 64.0;        // room for the y labels
constexpr double kPlotWidth = 1000.0;  // one row
constexpr double kRight = 16.0;
constexpr double kHeaderHeight = 100.0;
constexpr double kRowBand = 28.0;     // segment labels and break ticks above a row's plot
constexpr double kPlotHeight = 110.0;  // y from +0.5 (top) to -0.5 (bottom)
// Band and plot take 28 + 110 = 138, which leaves 30 for the x labels and the gap.
constexpr double kRowHeight = 168.0;  // band, plot, x labels and a gap
constexpr double kFooter = 8.0;
constexpr double kReach = 0.5;  // residuals are clipped to +-kReach
constexpr int kXLabels = 10;    // field numbers under each row

const char kDotColour[] = "#1f4e9c";
const char kFitColour[] = "#c0392b";

// snprintf cuts a text longer than 47 characters to fit the buffer.
std::string Fixed(double x, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, x);
  return text;
}

// A coordinate to a tenth of a pixel, without a needless ".0".
std::string Px(double x) {
  std::string text = Fixed(x, 1);
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  // A value such as -0.04 prints as "-0.0" and has become "-0" by now.
  if (text == "-0") text = "0";
  return text;
}

// Text for an XML text node or attribute: markup characters escaped, bytes
// that are not UTF-8 (a file name may hold any) and control characters,
// which XML does not allow, replaced by U+FFFD.
std::string Escaped(const std::string& text) {
  std::string out;
  // Plain char may be signed, which would make bytes from 0x80 up negative and spoil the range
  // tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // Tab is the one character below 0x20 that is kept; line feeds and carriage returns are
        // replaced too.
        default: out += c < 0x20 && c != '\t' ? std::string("\xEF\xBF\xBD") : std::string(1, static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A well-formed, shortest-form sequence of 2 to 4 bytes, no surrogate.
    const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (byte(i + k) & 0xC0) == 0x80;
    if (valid && length == 3) {
      const unsigned char second = byte(i + 1);
      // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one from 0xA0 up
      // encodes a surrogate.
      valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
    }
    if (valid && length == 4) {
      const unsigned char second = byte(i + 1);
      // After 0xF0 a second byte below 0x90 is an overlong form; after 0xF4 one from 0x90 up lies
      // beyond U+10FFFF.
      valid = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
    }
    if (valid) {
      out.append(text, i, length);
      i += length;
    } else {
      // Only one byte is consumed, so that valid text right after a bad byte is still found. A
      // three-byte character cut off after two bytes gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// 0 to 1 as an opacity; confidence 0 still shows, faintly.
std::string OpacityOf(double confidence) {
  // The finite test comes first because clamp would let a NaN through. Confidence 0.5 gives
  // opacity 0.12 + 0.44 = 0.56.
  const double c = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
  return Fixed(0.12 + 0.88 * c, 2);
}

}  // namespace

// One row's half-open range of fields and its mapping to pixels. X does not clamp, so callers must
// keep positions inside the row. Y does clamp, and it subtracts the residual because SVG's y axis
// points down: with top = 100 the plot starts at 128, and a residual of 0.25 lands at 128 + 0.25 *
// 110 = 155.5.
struct CadencePlot::Row {
  int first = 0, end = 0;  // the fields it shows
  double top = 0.0;        // of its band
  double per_field = 0.0;  // pixels per field

  double X(double field) const { return kLeft + (field - first) * per_field; }
  double PlotTop() const { return top + kRowBand; }
  double Y(double residual) const {
    return PlotTop() + (kReach - std::clamp(residual, -kReach, kReach)) / (2.0 * kReach) * kPlotHeight;
  }
  double EndX() const { return X(end); }
};

CadencePlot::CadencePlot(CadenceReport report, std::vector<FieldEstimate> estimates, std::string title,
                         std::string note)
    : report_(std::move(report)), estimates_(std::move(estimates)), title_(std::move(title)), note_(std::move(note)) {
  // Dots and Cells search by field, which needs this order; being stable, the sort keeps several
  // estimates of one field in the order given.
  std::stable_sort(estimates_.begin(), estimates_.end(),
                   [](const FieldEstimate& a, const FieldEstimate& b) { return a.field < b.field; });
  // A figure the plug-in could not compute is not a number: no place to draw it.
  auto& breaks = report_.breaks;
  // This must precede the sort, since a NaN has no place in the ordering that sort and lower_bound
  // require.
  breaks.erase(std::remove_if(breaks.begin(), breaks.end(), [](double x) { return !std::isfinite(x); }), breaks.end());
  std::sort(breaks.begin(), breaks.end());
}

// The last segment's end serves as the clip length, so segments must come in field order. Without
// segments the count is 0, and Svg still draws one empty row.
int CadencePlot::FieldCount() const {
  return report_.segments.empty() ? 0 : std::max(0, report_.segments.back().end_field);
}

int CadencePlot::FieldsPerRow() const {
  const int rows_needed = (FieldCount() + kFieldsPerRow - 1) / kFieldsPerRow;
  if (rows_needed <= kMostRows) return kFieldsPerRow;
  // Whole multiples of kFieldsPerRow, so the field numbers under the rows stay round.
  const int per_row = (FieldCount() + kMostRows - 1) / kMostRows;
  // For 30000 fields, 500 per row would need 60 rows. Spread over 40 rows that is 750 each,
  // rounded up here to 1000, so 30 rows are drawn. The multiple of 500 also divides evenly by
  // kCellColumns and kXLabels.
  return (per_row + kFieldsPerRow - 1) / kFieldsPerRow * kFieldsPerRow;
}

// The result is signed and not clipped; Y and Cells clip it later. A NaN position, or a field that
// no segment covers when there are no breaks, gives a NaN, which Dots and Cells skip.
double CadencePlot::Residual(const FieldEstimate& e) const {
  const std::vector<double>& breaks = report_.breaks;
  if (!breaks.empty()) {
    // In a sorted list only the break at or after the position and the one before it can be
    // nearest. With breaks at 10 and 12.5, position 11 compares -1.5 with 1 and returns 1; on a
    // tie the later break wins.
    const auto after = std::lower_bound(breaks.begin(), breaks.end(), e.position);
    // Past the last break there is no later candidate, and infinity lets the earlier one win.
    double best = std::numeric_limits<double>::infinity();
    if (after != breaks.end()) best = e.position - *after;
    if (after != breaks.begin() && std::fabs(e.position - *(after - 1)) < std::fabs(best)) {
      best = e.position - *(after - 1);
    }
    return best;
  }
  // No break inside the clip: the nearest of its segment's grid.
  for (const CadenceSegmentReport& s : report_.segments) {
    if (e.field >= s.first_field && e.field < s.end_field && s.period > 0.0) {
      // With phase 0.5 and period 2.5, position 5.7 gives 5.2 / 2.5 = 2.08, so k = 2, the grid
      // point is 5.5 and the residual 0.2.
      const double k = std::round((e.position - s.phase) / s.period);
      return e.position - (s.phase + k * s.period);
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::string CadencePlot::Svg() const {
  const int fields = FieldCount();
  const int per_row = FieldsPerRow();
  const int rows = std::max(1, (fields + per_row - 1) / per_row);
  const double height = kHeaderHeight + rows * kRowHeight + kFooter;
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(kLeft + kPlotWidth + kRight) + "\" height=\"" +
         Px(height) + "\" viewBox=\"0 0 " + Px(kLeft + kPlotWidth + kRight) + " " + Px(height) +
         "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  Header(svg, rows);
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.first = r * per_row;
    row.end = std::min(fields, row.first + per_row);
    row.top = kHeaderHeight + r * kRowHeight;
    // Dividing by per_row, not by the fields this row holds, keeps one scale for the whole
    // picture; a short last row simply ends early.
    row.per_field = kPlotWidth / per_row;
    svg += "<g class=\"row\">\n";
    Frame(svg, row);
    Breaks(svg, row);
    if (per_row == kFieldsPerRow) {
      Dots(svg, row);
    } else {
      Cells(svg, row);
    }
    Fit(svg, row);  // over the marks, so a dense band cannot hide it
    Segments(svg, row);
    svg += "</g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

void CadencePlot::Header(std::string& svg, int rows) const {
  const int per_row = FieldsPerRow();
  svg += "<text x=\"" + Px(kLeft) + "\" y=\"20\" font-size=\"15\" font-weight=\"bold\">" + Escaped(title_) +
         "</text>\n";
  std::string axes = "x: field number (" + std::to_string(FieldCount()) + " fields, " + std::to_string(per_row) +
                     " per row, " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
                     "); y: a field's break estimate minus the nearest fitted break, in fields (clipped to \xC2\xB1" +
                     Fixed(kReach, 1) + ")";
  svg += "<text x=\"" + Px(kLeft) + "\" y=\"38\">" + Escaped(axes) + "</text>\n";
  if (!note_.empty()) svg += "<text x=\"" + Px(kLeft) + "\" y=\"54\">" + Escaped(note_) + "</text>\n";

  // The legend: a sample of each mark and what it is.
  double x = kLeft;
  const double y = 78.0;
  // Sans-serif at 11 px averages under 6 px a character.
  const auto label = [&](const std::string& text) {
    svg += "<text x=\"" + Px(x) + "\" y=\"" + Px(y + 4.0) + "\">" + Escaped(text) + "</text>\n";
    x += 6.0 * static_cast<double>(text.size()) + 18.0;
  };
  if (per_row == kFieldsPerRow) {
    svg += "<circle cx=\"" + Px(x + 4.0) + "\" cy=\"" + Px(y) + "\" r=\"2.5\" fill=\"" + kDotColour + "\"/>\n";
    svg += "<circle cx=\"" + Px(x + 12.0) + "\" cy=\"" + Px(y) + "\" r=\"2.5\" fill=\"" + kDotColour +
           "\" fill-opacity=\"0.25\"/>\n";
    x += 20.0;
    label("a field's estimate (faint: little confidence)");
  } else {
    svg += "<rect x=\"" + Px(x) + "\" y=\"" + Px(y - 3.0) + "\" width=\"6\" height=\"6\" fill=\"" + kDotColour +
           "\"/>\n";
    x += 10.0;
    // At 1000 fields per row and 250 columns, a cell spans 4 fields.
    const int fields_per_cell = per_row / kCellColumns;
    label("estimates of " + std::to_string(fields_per_cell) + " fields within " + Fixed(kCellHeight, 2) +
          " field (darker: more of them)");
  }
  svg += "<path d=\"M" + Px(x) + " " + Px(y) + "h18\" stroke=\"" + kFitColour + "\"/>\n";
  x += 22.0;
  label("the fit (y = 0)");
  svg += "<path d=\"M" + Px(x + 2.0) + " " + Px(y - 5.0) + "v9\" stroke=\"#555\"/>\n";
  x += 8.0;
  label("a fitted break");
  svg += "<path d=\"M" + Px(x + 2.0) + " " + Px(y - 7.0) + "v13\" stroke=\"#2e7d32\" stroke-dasharray=\"3 2\"/>\n";
  x += 8.0;
  label("a segment boundary (an edit or a new cadence)");
}

void CadencePlot::Frame(std::string& svg, const Row& row) const {
  const double left = row.X(row.first), right = row.EndX();
  svg += "<rect x=\"" + Px(left) + "\" y=\"" + Px(row.PlotTop()) + "\" width=\"" + Px(right - left) + "\" height=\"" +
         Px(kPlotHeight) + "\" fill=\"#fafafa\" stroke=\"#bbb\"/>\n";
  for (double level : {0.25, -0.25}) {
    svg += "<path d=\"M" + Px(left) + " " + Px(row.Y(level)) + "H" + Px(right) + "\" stroke=\"#e4e4e4\"/>\n";
  }
  for (double level : {kReach, 0.0, -kReach}) {
    // The negative level is negated before printing because the bytes in front of it already are a
    // minus sign (U+2212).
    const std::string text = level > 0 ? "+" + Fixed(level, 1) : level < 0 ? "\xE2\x88\x92" + Fixed(-level, 1) : "0";
    svg += "<text x=\"" + Px(left - 6.0) + "\" y=\"" + Px(row.Y(level) + 4.0) + "\" text-anchor=\"end\">" + text +
           "</text>\n";
  }
  const int per_row = FieldsPerRow();
  // With 500 fields per row there is a label every 50 fields. A clip that ends between two steps,
  // say at 730, has its last label at 700.
  const int step = per_row / kXLabels;
  for (int field = row.first; field <= row.end; field += step) {
    if (field == row.end && field != FieldCount()) break;  // the next row's first label
    const double x = row.X(field), bottom = row.PlotTop() + kPlotHeight;
    svg += "<path d=\"M" + Px(x) + " " + Px(bottom) + "v4\" stroke=\"#888\"/>";
    svg += "<text x=\"" + Px(x) + "\" y=\"" + Px(bottom + 15.0) + "\" text-anchor=\"middle\">" +
           std::to_string(field) + "</text>\n";
  }
}

// The fit is a flat line at mid-height because the marks are placed by their distance from it, not
// by absolute position.
void CadencePlot::Fit(std::string& svg, const Row& row) const {
  svg += "<path class=\"fit\" d=\"M" + Px(row.X(row.first)) + " " + Px(row.Y(0.0)) + "H" + Px(row.EndX()) +
         "\" stroke=\"" + kFitColour + "\"/>\n";
}

void CadencePlot::Breaks(std::string& svg, const Row& row) const {
  std::string path;
  const bool every_break = FieldsPerRow() == kFieldsPerRow;
  long last_column = -1;
  // The range is half-open: a break exactly on the edge between two rows is drawn once, in the row
  // that starts there.
  const auto first = std::lower_bound(report_.breaks.begin(), report_.breaks.end(), static_cast<double>(row.first));
  for (auto at = first; at != report_.breaks.end() && *at < row.end; ++at) {
    const double x = row.X(*at);
    // Where the breaks are denser than the pixels, one tick per pixel column.
    if (!every_break && std::lround(x) == last_column) continue;
    last_column = std::lround(x);
    path += "M" + Px(x) + " " + Px(row.PlotTop() - 9.0) + "v7";
  }
  if (!path.empty()) {
    svg += "<path class=\"breaks\" d=\"" + path + "\" stroke=\"" + (every_break ? "#555" : "#aaa") + "\"/>\n";
  }
}

void CadencePlot::Dots(std::string& svg, const Row& row) const {
  const auto by_field = [](const FieldEstimate& e, int field) { return e.field < field; };
  svg += std::string("<g fill=\"") + kDotColour + "\">\n";
  for (auto e = std::lower_bound(estimates_.begin(), estimates_.end(), row.first, by_field);
       e != estimates_.end() && e->field < row.end; ++e) {
    const double residual = Residual(*e);
    if (!std::isfinite(residual) || !std::isfinite(e->position)) continue;
    // The row is chosen by field number, but the estimated position may lie across the row's edge;
    // the clamp holds the dot inside its own row.
    const double x = std::clamp(e->position, static_cast<double>(row.first), static_cast<double>(row.end));
    svg += "<circle class=\"dot\" cx=\"" + Px(row.X(x)) + "\" cy=\"" + Px(row.Y(residual)) +
           "\" r=\"2\" fill-opacity=\"" + OpacityOf(e->confidence) + "\"/>\n";
  }
  svg += "</g>\n";
}

void CadencePlot::Cells(std::string& svg, const Row& row) const {
  // Summed confidence per (column, residual step); a cell's shade is its
  // share of its column, so the band the fit explains stands out at any length.
  const int fields_per_cell = FieldsPerRow() / kCellColumns;
  // 0.5 / 0.05 gives 10 steps each way, so a column has at most 21 cells.
  const int steps = static_cast<int>(std::lround(kReach / kCellHeight));
  std::map<std::pair<int, int>, double> cells;
  std::vector<double> columns(kCellColumns, 0.0);
  const auto by_field = [](const FieldEstimate& e, int field) { return e.field < field; };
  for (auto e = std::lower_bound(estimates_.begin(), estimates_.end(), row.first, by_field);
       e != estimates_.end() && e->field < row.end; ++e) {
    const double residual = Residual(*e);
    if (!std::isfinite(residual)) continue;
    // An estimate without confidence adds nothing to the sums but still creates its cell, which is
    // then drawn.
    const double weight = std::isfinite(e->confidence) ? std::clamp(e->confidence, 0.0, 1.0) : 0.0;
    const int column = std::min(kCellColumns - 1, (e->field - row.first) / fields_per_cell);
    // A residual of 0.12 is 2.4 steps and goes to step 2, drawn around 0.10. Residuals beyond the
    // reach gather in the outermost steps.
    const int step = static_cast<int>(std::lround(std::clamp(residual, -kReach, kReach) / kCellHeight));
    cells[{column, std::clamp(step, -steps, steps)}] += weight;
    columns[static_cast<size_t>(column)] += weight;
  }
  // Four shades, one path each.
  const double floors[] = {0.5, 0.2, 0.05, 0.0};
  const char* opacities[] = {"0.9", "0.6", "0.35", "0.15"};
  std::string paths[4];
  const double width = kPlotWidth / kCellColumns;
  const double cell_height = kPlotHeight * kCellHeight / (2.0 * kReach);
  for (const auto& [key, weight] : cells) {
    const double column_weight = columns[static_cast<size_t>(key.first)];
    // A column whose confidences are all zero would divide 0 by 0; its cells get share 0 and the
    // faintest shade.
    const double share = column_weight > 0.0 ? weight / column_weight : 0.0;
    int shade = 0;
    while (shade < 3 && share < floors[shade]) ++shade;
    const double x = kLeft + key.first * width;
    // The cell is centred on its step's level, so the outermost cells reach half a cell, 2.75
    // pixels, beyond the plot.
    const double y = row.Y(key.second * kCellHeight) - cell_height / 2.0;
    paths[shade] += "M" + Px(x) + " " + Px(y) + "h" + Px(width) + "v" + Px(cell_height) + "h-" + Px(width) + "z";
  }
  for (int shade = 0; shade < 4; ++shade) {
    if (paths[shade].empty()) continue;
    svg += "<path class=\"cells\" d=\"" + paths[shade] + "\" fill=\"" + kDotColour + "\" fill-opacity=\"" +
           opacities[shade] + "\"/>\n";
  }
}

void CadencePlot::Segments(std::string& svg, const Row& row) const {
  const std::vector<CadenceSegmentReport>& segments = report_.segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    const CadenceSegmentReport& s = segments[i];
    // A segment is marked only in the row where it starts; later rows that it runs through carry
    // no label for it.
    if (s.first_field < row.first || s.first_field >= row.end) continue;
    const double x = row.X(s.first_field);
    // The first segment has no segment before it, so it gets a label but no boundary line.
    if (i > 0) {
      svg += "<path class=\"boundary\" d=\"M" + Px(x) + " " + Px(row.top + 2.0) + "V" +
             Px(row.PlotTop() + kPlotHeight) +
             "\" stroke=\"#2e7d32\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n";
    }
    // The longest label that fits before the next segment's label (or the
    // picture's edge); every form names the segment, so the lines of
    // `analyse` or cadence.json tell the rest.
    const bool next_in_row = i + 1 < segments.size() && segments[i + 1].first_field < row.end;
    // The text starts 4 pixels right of x, so taking off 8 leaves 4 before the next label. If the
    // next segment starts 30 fields on at 2 pixels per field, room is 52: "segment 2" needs 54, so
    // only "2" is drawn.
    const double room = (next_in_row ? row.X(segments[i + 1].first_field) : kLeft + kPlotWidth + kRight) - x - 8.0;
    const std::string number = std::to_string(i + 1);
    // Ordered from longest to shortest, because the loop below takes the first one that fits.
    const std::string labels[] = {
        "segment " + number + " from field " + std::to_string(s.first_field) + ": " + FilmRateText(s.period) +
            " frames/s (" + Fixed(s.period, 7) + " fields per frame), phase " + Fixed(s.phase, 4) + ", " +
            Fixed(100.0 * s.confidence, 0) + "% confirmed",
        "segment " + number + ": " + FilmRateText(s.period) + " frames/s, phase " + Fixed(s.phase, 4) + ", " +
            Fixed(100.0 * s.confidence, 0) + "%",
        "segment " + number,
        number,
    };
    // The bare number is the fallback even where it does not fit, so no segment goes unlabelled.
    std::string label = labels[3];
    for (const std::string& candidate : labels) {
      if (6.0 * static_cast<double>(candidate.size()) <= room) {
        label = candidate;
        break;
      }
    }
    svg += "<text class=\"segment\" x=\"" + Px(x + 4.0) + "\" y=\"" + Px(row.top + 11.0) + "\" fill=\"#2e7d32\">" +
           Escaped(label) + "</text>\n";
  }
}

}  // namespace cli
