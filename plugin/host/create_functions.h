// The create functions behind the script functions, in registration order.
#ifndef MORVANE_HOST_CREATE_FUNCTIONS_H
#define MORVANE_HOST_CREATE_FUNCTIONS_H

#include "video_filter_interface.h"

// Entry points the host calls with the script's arguments in args; entry.cpp registers each with a
// null user_data, and Create_Reverse12Breaks under the script name ExperimentalReversalAlpha.
AVSValue Create_WriteBreaks(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_Quorlish(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_Show12Breaks(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_Reverse12Breaks(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_Test(AVSValue args, void* user_data, IScriptEnvironment* env);

#endif
