// A picture of a cadence fit, as SVG, so a user can see how well the fitted
// cadence explains the fields.
//
// x is the field number, in rows; y is each field's own break estimate minus
// the nearest fitted break, in fields, clipped to +-0.5 (positive: the
// estimate lies later). The fit itself is the line y = 0; fitted breaks are
// ticks along the top of each row and segment boundaries dashed lines, each
// segment labelled with its film rate, period, phase and confirmed share
// (shortened where the next segment follows closely). The clip is the
// report's segments; estimates outside them are not drawn.
//
// Rows hold kFieldsPerRow fields each while that takes at most kMostRows
// rows; a longer clip keeps kMostRows rows of more fields each, and its
// estimates are gathered into cells (kCellColumns per row, kCellHeight field
// high), each drawn once. So the picture never exceeds kMostRows rows and
// about kMostRows * kCellColumns * 21 marks: a few MB whatever the length.
#ifndef MORVANE_CLI_CADENCE_PLOT_H
#define MORVANE_CLI_CADENCE_PLOT_H

#include <string>
#include <vector>

#include "cadence_repair.h"

namespace cli {

class CadencePlot {
 public:
  static constexpr int kFieldsPerRow = 500;
  static constexpr int kMostRows = 40;
  static constexpr int kCellColumns = 250;
  static constexpr double kCellHeight = 0.05;

  // title and note (a second line, may be empty) are shown as given.
  CadencePlot(CadenceReport report, std::vector<FieldEstimate> estimates, std::string title, std::string note);

  std::string Svg() const;

 private:
  struct Row;
  int FieldCount() const;
  int FieldsPerRow() const;
  // The estimate minus the nearest fitted break, in fields.
  double Residual(const FieldEstimate& e) const;
  void Header(std::string& svg, int rows) const;
  void Frame(std::string& svg, const Row& row) const;
  void Fit(std::string& svg, const Row& row) const;
  void Segments(std::string& svg, const Row& row) const;
  void Breaks(std::string& svg, const Row& row) const;
  void Dots(std::string& svg, const Row& row) const;
  void Cells(std::string& svg, const Row& row) const;

  CadenceReport report_;
  std::vector<FieldEstimate> estimates_;
  std::string title_, note_;
};

}  // namespace cli

#endif
