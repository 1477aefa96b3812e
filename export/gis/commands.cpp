// Command lines of features, track and soundings. Each subcommand keeps its options in an object
// that its run function shares, prints its summary on standard output and its one sentence of
// failure on standard error. The runs are in the GIS module, opened only when one starts.
#include "export/gis/commands.hpp"

#include <functional>
#include <iostream>
#include <memory>

#include "export/gis/module.hpp"
#include "geodesy/datums.hpp"

namespace kvora::exporting::gis {

namespace {

// Registers the options of three exports with CLI11 and gives each a closure that does the work
// later. An Add function allocates an options object, binds its fields to the parser and returns
// the subcommand with its closure; parsing has to fill the fields before the closure is called.
// Shared options come from AddCommon and AddReading, those of post-processing from
// ppk::AddOptions. The closure goes through InModule, which opens the module, and Finish, which
// turns the outcome into the exit status.
std::string DatumNames() {
  std::string names;
  for (const geodesy::NamedDatum& d : geodesy::BuiltInDatums()) {
    // The separator goes before each name but the first, so two names A and B give "A, B". The
    // result becomes part of the --datum help while options are registered, before parsing.
    names += (names.empty() ? "" : ", ") + d.name;
  }
  return names;
}

int Finish(const char* name, const Outcome& outcome) {
  // The summary is flushed first, so that it stands before the error sentence where both streams
  // go to one terminal.
  std::cout.flush();
  if (outcome.status != 0) std::cerr << "kvora-export " << name << ": " << outcome.error << "\n";
  return outcome.status;
}

// A null entry means the module did not open: run is then not called, and OpenModule's sentence
// takes the same way out as a failed run, with kExitFailed.
int InModule(const char* name, const std::function<Outcome(const ModuleEntry&)>& run) {
  std::string error;
  const ModuleEntry* module = OpenModule(error);
  return Finish(name, module != nullptr ? run(*module) : Outcome{kExitFailed, error});
}

// CLI11 keeps references to the fields of o and writes them while parsing, so o must outlive the
// parse. The formats text only informs the reader of the help; ChooseFormat checks the name given.
void AddCommon(CLI::App& c, CommonOptions& o, const char* inputHelp, const std::string& formats,
               bool crs) {
  c.add_option("FILE", o.input, inputHelp)->required();
  c.add_option("-o,--output", o.output,
               "The file to write; its extension chooses the format unless --format does")
      ->required();
  c.add_option("--format", o.format, "Output format: " + formats);
  // Soundings pass false because they register --crs and --datum themselves with other meanings,
  // and CLI11 throws when one name is added twice to a subcommand.
  if (crs) {
    c.add_option("--crs", o.crs,
                 "Coordinate reference system of the output: an EPSG code (EPSG:31983), a PROJ "
                 "string, or utm for the UTM zone of the survey's mean position (SIRGAS 2000 "
                 "where it applies, else WGS 84). Default: WGS 84 as recorded. PROJ chooses the "
                 "transformation (grids where installed) and the summary names it. DXF "
                 "defaults to utm");
    c.add_option(
        "--datum", o.datum,
        "The field's datum, as kvora-host --datum takes it (a name of its table: " + DatumNames() +
            "; or Dx,Dy,Dz,a,f in cm, cm, cm, m, 1/f x 1000000): the output holds the "
            "numbers the field showed on it, by the control's own shift (geographic, "
            "or UTM with --crs utm), in a CRS that carries that shift back to WGS 84");
  }
  c.add_flag("--overwrite", o.overwrite, "Replace an existing output");
  c.add_option("--not-before", o.notBefore,
               "Receivers count weeks modulo 1024: date each fix at the earliest time not before "
               "this date (YYYY-MM-DD). Default: one year before this program was built");
}

void AddReading(CLI::App& c, CommonOptions& o) {
  c.add_flag("--skip-damaged", o.skipDamaged,
             "Export what checks out of a damaged survey data file instead of refusing it");
}

}  // namespace

Subcommand AddFeatures(CLI::App& app) {
  // The returned closure holds a copy of this pointer, which keeps the fields alive that CLI11
  // refers to. Moving the options into a local object would leave those references dangling once
  // the function returns.
  auto o = std::make_shared<FeaturesOptions>();
  CLI::App* c = app.add_subcommand(
      "features",
      "Features of a survey data file (start to end, matched by counter) with their attributes, "
      "as points (mean of their fixes, with standard deviations) or lines, for GIS and CAD; "
      "other actions as points of their own");
  AddCommon(*c, *o, "The survey data file (plain or scrambled)", FormatList(FeatureFormats()),
            true);
  AddReading(*c, *o);
  c->add_option("--geometry", o->geometry,
                "CODE=point|line|area: the geometry of features of start code 5, 9 or 17 "
                "(repeatable); otherwise a point when all fixes lie within --together of their "
                "mean, else a line");
  // The default in the text is typed by hand, so it has to change together with the value that the
  // run uses.
  c->add_option("--together", o->togetherM,
                "Metres from their mean within which a feature's fixes make a point (default 5)");
  // These land in the ppk member of the common options, where PostProcess asks Requested() whether
  // there is anything to do.
  ppk::AddOptions(*c, o->ppk);
  c->footer(
      "Exit status: 0 written, 1 the export failed, 2 bad command line or input that cannot be "
      "read.");
  // The outer lambda captures o by value because it is called after this function has returned.
  // The inner one may capture by reference, since InModule calls it before returning.
  return Subcommand{c, [o] {
                      return InModule("features", [&](const ModuleEntry& m) {
                        return m.runFeatures(*o, std::cout);
                      });
                    }};
}

Subcommand AddTrack(CLI::App& app) {
  auto o = std::make_shared<TrackOptions>();
  CLI::App* c = app.add_subcommand(
      "track",
      "Every fix of a survey data file, raw-stream file or receiver capture as a track: GPX "
      "track, lines and points for GeoPackage, GeoJSON, KML, Shapefile and DXF, CSV rows with "
      "UTC, latitude, longitude, height, UTM and quality");
  AddCommon(*c, *o, "The survey data file, raw-stream file or receiver capture",
            FormatList(TrackFormats()), true);
  AddReading(*c, *o);
  // The match is exact, so "Survey" is refused. ReadOptionsFrom compares the same three strings: a
  // kind added only here would be accepted and then have no effect.
  c->add_option("--input", o->inputKind,
                "What FILE is, when its bytes do not tell: survey, "
                "raw-stream or capture")
      ->check(CLI::IsMember({"survey", "raw-stream", "capture"}));
  // ReadOptionsFrom has to know each of these names too; without the option the family stays unset
  // there.
  c->add_option("--family", o->family,
                "The receiver family of a raw-stream file or capture: sirf or garmin (default: "
                "told from the bytes)")
      ->check(CLI::IsMember({"sirf", "garmin"}));
  // The default depends on the input's recording interval, so the help gives it in words, where
  // --max-fix-age can print a number.
  c->add_option("--gap", o->gapS,
                "Seconds of pause that start a new segment (default: three recording intervals)");
  ppk::AddOptions(*c, o->ppk);
  c->footer(
      "Exit status: 0 written, 1 the export failed, 2 bad command line or input that cannot be "
      "read.");
  return Subcommand{c, [o] {
                      return InModule(
                          "track", [&](const ModuleEntry& m) { return m.runTrack(*o, std::cout); });
                    }};
}

Subcommand AddSoundings(CLI::App& app) {
  auto o = std::make_shared<SoundingsOptions>();
  CLI::App* c = app.add_subcommand(
      "soundings",
      "The soundings of an echo file as depth points (Z positive down) below the water surface "
      "(sounder depth plus draft) or, with --tide, below chart datum, with UTC time, sound speed "
      "and draft: XYZ text (easting northing depth), CSV, GeoPackage, Shapefile");
  AddCommon(*c, *o, "The echo file", FormatList(SoundingFormats()), false);
  c->add_option("--utm-zone", o->utmZone,
                "The UTM zone of the echo file's northings and eastings, as 23S (WGS 84)");
  // Except for utm, this names the CRS the input's numbers are already in, while --crs of features
  // and track names the CRS to produce.
  c->add_option("--crs", o->crs,
                "utm: write the soundings in the UTM CRS that features and track choose for the "
                "session's place (SIRGAS 2000 / UTM where it applies). Any other CRS: the one "
                "the echo file's northings and eastings are in (EPSG:22523 for Corrego Alegre / "
                "UTM zone 23S, for instance)");
  c->add_option("--survey", o->survey,
                "A survey data file of the same session: the UTM zone of its mean position, the "
                "GPS week when the echo file has none, the check that the soundings lie on "
                "the grid they are labelled with, and each sounding's time since its fix "
                "(fix_age_s)");
  // The help prints the field's initial value, so that default is kept in one place, the options
  // type. Zero and negative ages are refused while parsing.
  c->add_option("--max-fix-age", o->maxFixAgeS,
                "With --survey: soundings placed longer than S seconds after their fix are "
                "flagged stale (a GPS outage: positions carried on from the last fix)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // Here the datum labels a grid that is already on it; for features and track it makes the export
  // shift positions to it.
  c->add_option("--datum", o->datum,
                "The datum kvora-host had set (--datum NAME of its table: " + DatumNames() +
                    "; or Dx,Dy,Dz,a,f): the echo file's grid is the control's on it, and is "
                    "labelled so");
  c->add_option("--tide", o->tide,
                "A tide record, one \"UTC LEVEL\" a line (2026-12-20T03:17:42Z 1.23, metres "
                "above chart datum): depths are reduced to chart datum, the level interpolated "
                "in time");
  c->add_option("--tide-gap", o->tideGapS,
                "Seconds between two tide levels beyond which the tide is not interpolated "
                "(default 3600): the soundings of such a gap are refused");
  AddReading(*c, *o);
  ppk::AddOptions(*c, o->ppk);
  // This rule is stated in words only and not registered with CLI11, so a command line with none
  // of the three still parses and reaches the run.
  c->footer(
      "The echo file carries no zone: one of --utm-zone, --crs and --survey is required.\n"
      "Exit status: 0 written, 1 the export failed, 2 bad command line or input that cannot be "
      "read.");
  return Subcommand{c, [o] {
                      return InModule("soundings", [&](const ModuleEntry& m) {
                        return m.runSoundings(*o, std::cout);
                      });
                    }};
}

}  // namespace kvora::exporting::gis
