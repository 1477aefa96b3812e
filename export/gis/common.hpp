// What the three GIS subcommands share: their common options, the choice of format and CRS, the
// reading of the input with its damage rule, and the staged writing with its summary lines.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "export/files/mapped_input.hpp"
#include "export/gis/coordinates.hpp"
#include "export/gis/formats.hpp"
#include "export/gis/ogr_output.hpp"
#include "export/ppk/ppk.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::gis {

struct CommonOptions {
  std::string input;
  std::string output;
  std::string format;  ///< empty: from the output's extension (GeoPackage without one)
  std::string crs;     ///< empty: WGS 84; "utm": the UTM zone of the survey's mean position
  /// The field's datum, as kvora-host takes it: the output in the control's own numbers on it.
  std::string datum;
  bool overwrite = false;
  bool skipDamaged = false;
  std::string notBefore;  ///< "YYYY-MM-DD": earliest date of a fix; empty: the control's rule
  std::string inputKind;  ///< "", "survey", "raw-stream", "capture"
  std::string family;     ///< "", "sirf", "garmin"
  ppk::Options ppk;       ///< --base and its companions: post-processing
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

/// The input read as a stream, as often as an export needs (a first reading that sums up, then
/// the writing), in memory that does not grow with the fixes. The first reading tells the kind
/// of file; later ones read it as that.
class StreamedInput {
 public:
  /// Usage errors: unreadable, not the kind wanted, a bad --not-before.
  bool Open(const CommonOptions& o, std::string& error);
  /// One reading into `sink`, from the start; through `correction` (one that has run), each fix
  /// is handed on corrected.
  void Read(survey::SurveySink& sink, ppk::Correction* correction = nullptr);
  const survey::ReadOptions& Options() const { return options_; }

 private:
  files::MappedInput input_;
  survey::ReadOptions options_;
};

/// With --base: the post-processing's own first reading of the input, CheckDamage and `check`
/// (when given: false with the reason) on its totals, then the engine's run. Nothing happens
/// without --base (`result` stays not applied); the failure's outcome otherwise.
Outcome PostProcess(const CommonOptions& o, const StreamedInput& input, ppk::Correction& correction,
                    ppk::Result& result,
                    const std::function<bool(const survey::Totals&, std::string&)>& check = {});

/// The reading options the common options give. False with one sentence.
bool ReadOptionsFrom(const CommonOptions& o, survey::ReadOptions& r, std::string& error);

/// A survey data file with problems is refused without --skip-damaged (streams begin and end
/// inside frames, and carry bytes the reader passes over). False with one sentence.
bool CheckDamage(const CommonOptions& o, const survey::Totals& t, std::string& error);

/// The field type of a post-processing column.
FieldType TypeOf(ppk::ColumnType t);

/// The target CRS for `format` at the survey's place (meanLat, meanLon): --crs through PROJ, or
/// with --datum the field's own numbers. CAD formats default to the place's UTM zone. One rule
/// for every subcommand: "utm" is UtmCrsFor the place.
std::unique_ptr<Coordinates> ChooseCrs(const CommonOptions& o, Format format, double meanLatDeg,
                                       double meanLonDeg, std::string& error);

/// Lines on where the same datum two ways differs at the place (the field's shift and PROJ's
/// transformation), and which one `c` is; empty when only one applies.
std::string DatumDifferenceLine(const Coordinates& c, double meanLatDeg, double meanLonDeg,
                                double meanHeightM);

/// What the heights of an output are above. GPX and KML hold elevations (above the geoid, as
/// their readers take them): those get EGM96 heights through PROJ, or none when no geoid grid
/// is installed (then `missing` says how to install one). Elsewhere heights stay above the
/// ellipsoid of the output's CRS.
struct Heights {
  bool geoid = false;  ///< heights above the EGM96 geoid
  std::unique_ptr<GeoidHeights> egm96;
  std::string missing;  ///< geoid wanted but no grid: the sentence; heights then left out
  std::string surface;  ///< "the WGS 84 ellipsoid", "the EGM96 geoid (...)"

  bool Available() const { return !geoid || egm96 != nullptr; }
  /// The output height of a point at (latDeg, lonDeg) whose transformed height is `z`, and the
  /// geoid's height there; false when there is none to give.
  bool Height(double latDeg, double lonDeg, double z, double& out, double* geoidM = nullptr);
};
Heights HeightsFor(Format format, const Coordinates& c);

/// Writes the CAD drawing's units into a DXF that GDAL made from GDAL's own header template
/// ($INSUNITS and $MEASUREMENT): metres for a metre grid, feet for a foot grid, unitless for
/// degrees. False with one sentence.
bool SetDxfUnits(FileStore& files, double metresPerUnit, std::string& error);

/// Marks `columns` of a CSV that GDAL wrote with CREATE_CSVT as DateTime in its .csvt: the
/// rows keep ISO 8601 text, which GDAL and QGIS then read as date-times. False with one sentence.
bool MarkCsvDateTimes(FileStore& files, const std::vector<std::string>& columns,
                      std::string& error);

/// "1.500" style numbers and the like for summaries.
std::string Number(double v, int decimals);

/// One line on what the coordinates are and how PROJ made them, then what the heights are
/// (`heights`: "heights: ..." or empty for the CRS's own words).
std::string CoordinateLine(const Coordinates& c, double meanLonDeg, double meanLatDeg,
                           const std::string& heights = {});

/// The input's summary line: "survey.pgl: survey data file, SiRF, 40 fixes, ...".
std::string InputLine(const CommonOptions& o, const survey::Survey& s);
std::string InputLine(const CommonOptions& o, const survey::Summary& s);

/// Problems and notes as lines ("  damaged: ...", "  note: ..."), at most `limit` of each kind.
void ProblemLines(const survey::Survey& s, std::ostream& out, std::size_t limit = 10);
void ProblemLines(const survey::Totals& t, std::ostream& out, std::size_t limit = 10);

/// Text made in pieces: the maker appends to `text` and calls `drain` (false with one sentence)
/// whenever it holds enough to write; `text` is then empty.
using DrainText = std::function<bool(std::string& text, std::string& error)>;

/// Has GDAL write `dataset` (its path is set here) into unnamed files beside the output as it
/// is made, or, for text formats, has `writeText` make the text, written as it drains;
/// `finish`, when given, may change the files made; then names them only once all are whole,
/// and prints "wrote ..." lines. On a full disk or any failure no file is left under the
/// output's name, nor a temporary one beside it.
Outcome WriteStaged(const CommonOptions& o, const std::string& fileName, OutputDataset* dataset,
                    bool (*writeText)(std::string& text, const DrainText& drain,
                                      const void* context, std::string& error),
                    const void* context, std::ostream& out,
                    const std::function<bool(FileStore&, std::string&)>& finish = {});

}  // namespace kvora::exporting::gis
