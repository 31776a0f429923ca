// Reports as JSON for scripts: the figures the text reports show, by name.
#ifndef MORVANE_CLI_JSON_OUTPUT_H
#define MORVANE_CLI_JSON_OUTPUT_H

#include <nlohmann/json.hpp>

namespace cli {

using JsonObject = nlohmann::ordered_json;  // keys in the order they were set

// A PSNR in dB; identical pictures (infinite PSNR) give the string "inf",
// since JSON has no infinity, and a PSNR that was not measured gives null.
JsonObject PsnrJson(double psnr);

// Prints value to standard output, indented, with a final line end.
void PrintJson(const JsonObject& value);

}  // namespace cli

#endif
