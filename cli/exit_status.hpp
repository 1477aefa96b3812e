// The exit statuses of every command-line program of the project: 0 success, 1 the work failed,
// 2 bad command line or input that cannot be read. Apart from cli.hpp so that libraries that
// return a program's status need not see CLI11.
#pragma once

namespace kvora::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kExitStatusSentence =
    "Exit status: 0 success, 1 the work failed, 2 bad command line or input that cannot be read.";

}  // namespace kvora::tools
