// One function per command; each returns the exit status or throws one of
// the errors main turns into one.
#ifndef MORVANE_CLI_COMMANDS_H
#define MORVANE_CLI_COMMANDS_H

#include "options.h"

namespace cli {

int FunctionsCommand(const Options& options);
int InfoCommand(const Options& options);
int ReportCommand(const Options& options);  // breaks, quorlish and dump-model
int ShowBreaksCommand(const Options& options);
int RepairCommand(const Options& options);
int CompareCommand(const Options& options);
int DemoCommand(const Options& options);
int AnalyseCommand(const Options& options);

}  // namespace cli

#endif
