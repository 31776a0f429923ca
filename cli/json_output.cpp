/*
 * Turns PSNR figures into values JSON can hold and prints finished objects to standard output with
 * two-space indents.
 */
#include "json_output.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace cli {

JsonObject PsnrJson(double psnr) {
  if (std::isnan(psnr)) return nullptr;
  if (std::isinf(psnr)) return "inf";
  return psnr;
}

void PrintJson(const JsonObject& value) {
  const std::string text = value.dump(2);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace cli
