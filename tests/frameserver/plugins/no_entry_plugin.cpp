// A shared library that is not a plug-in: it exports something, but no entry.
#include "video_filter_interface.h"

MORVANE_PLUGIN_EXPORT int NotAnEntry() { return 1; }
