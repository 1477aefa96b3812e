// A program that reaches into another program's folder: the checker must refuse it. Its own
// folder and the library folders are fine.
#include "gps/sirf_stream.hpp"
#include "tools/kvora-a/options.hpp"
#include "tools/kvora-b/session.hpp"
