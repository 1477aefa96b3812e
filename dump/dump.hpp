// The dumper: what a survey data file (or a raw-stream file) holds, one line per record with
// its offset, or one JSON object per line for scripts, or only the totals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <span>
#include <string>

#include "recording/reader.hpp"

namespace kvora::dump {

struct Options {
  std::string path;  ///< the file; "-" reads the standard input given to Dump
  bool json = false;
  bool summary = false;  ///< only the totals
  bool rawStream = false;
  /// A raw-stream file's GPS bytes as asked; detected from the bytes when absent.
  std::optional<recording::StreamFamily> family;
};

/// A sentence for options that do not go together, or nothing when they do.
std::optional<std::string> CheckOptions(const Options& o);

/// Lists or sums up `bytes` as `o` asks, on `out`. The exit status: 0 clean, 1 problems found.
int DumpBytes(std::span<const std::uint8_t> bytes, const Options& o, std::FILE* out);

/// Reads the file `o` names and dumps it. A file that cannot be read gives status 2 (see
/// ReportUnreadable).
int Dump(const Options& o, std::istream& standardInput, std::FILE* out, std::FILE* err);

/// Input that cannot be read or a wrong command line: one sentence on `err` and, with `json`,
/// an object on `out` too, so that a program reading the JSON learns of it. Returns 2.
int ReportUnreadable(bool json, const std::string& sentence, std::FILE* out, std::FILE* err);

}  // namespace kvora::dump
