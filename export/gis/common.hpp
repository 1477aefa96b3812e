// What the three GIS subcommands share: their common options, the choice of format and CRS, the
// reading of the input with its damage rule, and the staged writing with its summary lines.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "export/gis/coordinates.hpp"
#include "export/gis/formats.hpp"
#include "export/gis/ogr_output.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::gis {

struct CommonOptions {
  std::string input;
  std::string output;
  std::string format;  ///< empty: from the output's extension (GeoPackage without one)
  std::string crs;     ///< empty: WGS 84; "utm": the UTM zone of the survey's mean position
  bool overwrite = false;
  bool skipDamaged = false;
  std::string notBefore;  ///< "YYYY-MM-DD": earliest date of a fix; empty: the control's rule
  std::string inputKind;  ///< "", "survey", "raw-stream", "capture"
  std::string family;     ///< "", "sirf", "garmin"
};

/// The outcome of a run: an exit status and, on failure, the one sentence.
struct Outcome {
  int status = 0;
  std::string error;
};
Outcome Usage(std::string sentence);
Outcome Failed(std::string sentence);

/// The format from --format or the output's extension, among `allowed`; GeoPackage (or the first
/// allowed) when there is neither.
bool ChooseFormat(const CommonOptions& o, const std::vector<Format>& allowed, Format& out,
                  std::string& error);

/// Refuses an output that exists already (without --overwrite) or is a folder, before any work.
bool CheckOutput(const CommonOptions& o, std::string& error);

/// Reads the input. Usage errors: unreadable, not the kind wanted, damaged without
/// --skip-damaged.
bool ReadInput(const CommonOptions& o, survey::Survey& out, std::string& error);

/// The target CRS for `format` at the survey's place (meanLat, meanLon).
std::unique_ptr<Coordinates> ChooseCrs(const CommonOptions& o, Format format, double meanLatDeg,
                                       double meanLonDeg, std::string& error);

/// "1.500" style numbers and the like for summaries.
std::string Number(double v, int decimals);

/// One line on what the coordinates are and how PROJ made them.
std::string CoordinateLine(const Coordinates& c, double meanLonDeg, double meanLatDeg);

/// The input's summary line: "survey.pgl: survey data file, SiRF, 40 fixes, ...".
std::string InputLine(const CommonOptions& o, const survey::Survey& s);

/// Problems and notes as lines ("  damaged: ...", "  note: ..."), at most `limit` of each kind.
void ProblemLines(const survey::Survey& s, std::ostream& out, std::size_t limit = 10);

/// Writes `dataset` in memory (its path is set here) or, for text formats, has `writeText` make
/// the text; then writes the files beside the output with every write checked, names them
/// only once all are whole, and prints "wrote ..." lines. On a full disk or any failure no file
/// is left under the output's name, nor a temporary one beside it.
Outcome WriteStaged(const CommonOptions& o, const std::string& fileName, OutputDataset* dataset,
                    bool (*writeText)(std::string& text, const void* context, std::string& error),
                    const void* context, std::ostream& out);

}  // namespace kvora::exporting::gis
