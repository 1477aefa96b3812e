// Shared steps of the GIS subcommands.
#include "export/gis/common.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "export/files/output_files.hpp"
#include "export/subcommand.hpp"

namespace kvora::exporting::gis {

namespace fs = std::filesystem;

Outcome Usage(std::string sentence) { return Outcome{kExitUsage, std::move(sentence)}; }
Outcome Failed(std::string sentence) { return Outcome{kExitFailed, std::move(sentence)}; }

std::string Number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

bool ChooseFormat(const CommonOptions& o, const std::vector<Format>& allowed, Format& out,
                  std::string& error) {
  std::optional<Format> f;
  if (!o.format.empty()) {
    f = FormatFromName(o.format);
    if (!f) {
      error = "unknown format \"" + o.format + "\": use one of " + FormatList(allowed);
      return false;
    }
  } else {
    f = FormatFromPath(o.output);
    if (!f) {
      const std::string ext = fs::path(o.output).extension().string();
      if (!ext.empty()) {
        error = "the output's extension " + ext + " names no format: use one of " +
                FormatList(allowed) + ", or --format";
        return false;
      }
      f = allowed.front();
    }
  }
  if (std::find(allowed.begin(), allowed.end(), *f) == allowed.end()) {
    error = std::string(Info(*f).name) + " is not offered here: use one of " + FormatList(allowed);
    return false;
  }
  if (*Info(*f).driver != '\0' && !CanWrite(Info(*f).driver)) {
    error = std::string("this GDAL cannot write ") + Info(*f).name;
    return false;
  }
  out = *f;
  return true;
}

bool CheckOutput(const CommonOptions& o, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(o.output, ec)) {
    error = "the output " + o.output + " is a folder";
    return false;
  }
  if (!o.overwrite && fs::exists(o.output, ec)) {
    error = o.output + " exists already: add --overwrite to replace it";
    return false;
  }
  return true;
}

bool ReadInput(const CommonOptions& o, survey::Survey& out, std::string& error) {
  survey::ReadOptions r;
  if (o.inputKind == "survey") r.kind = survey::InputKind::kSurveyDataFile;
  if (o.inputKind == "raw-stream") r.kind = survey::InputKind::kRawStreamFile;
  if (o.inputKind == "capture") r.kind = survey::InputKind::kCapture;
  if (o.family == "sirf") r.family = survey::Family::kSirf;
  if (o.family == "garmin") r.family = survey::Family::kGarmin;
  if (!o.notBefore.empty()) {
    platform::FileTime t = 0;
    if (!survey::ParseIsoUtc(o.notBefore, t)) {
      error = "--not-before takes a date as 2024-01-31, not \"" + o.notBefore + "\"";
      return false;
    }
    r.notBefore = t;
  }
  if (!survey::ReadSurveyFile(o.input, r, out, error)) return false;
  // Streams begin and end inside frames, and carry bytes the reader passes over: only survey
  // data files are expected to read clean.
  if (out.kind == survey::InputKind::kSurveyDataFile && !out.problems.empty() && !o.skipDamaged) {
    const survey::Problem& p = out.problems.front();
    error = o.input + " is damaged (" + std::to_string(out.problems.size()) +
            (out.problems.size() == 1 ? " problem" : " problems") + ", the first at offset " +
            std::to_string(p.offset) + ": " + p.text + "); --skip-damaged exports what checks out";
    return false;
  }
  return true;
}

std::unique_ptr<Coordinates> ChooseCrs(const CommonOptions& o, Format format, double meanLatDeg,
                                       double meanLonDeg, std::string& error) {
  std::string target = o.crs.empty() ? kWgs84Crs : o.crs;
  if (o.crs == "utm" || o.crs == "UTM") target = UtmCrsFor(meanLatDeg, meanLonDeg);
  std::unique_ptr<Coordinates> c = Coordinates::Create(target, error);
  if (!c) return nullptr;
  if (Info(format).wgs84Only && !c->Identity()) {
    error = std::string(Info(format).name) +
            " holds WGS 84 longitude and latitude only: leave out --crs, or choose another "
            "format for " +
            c->Name();
    return nullptr;
  }
  return c;
}

std::string CoordinateLine(const Coordinates& c, double meanLonDeg, double meanLatDeg) {
  std::string line = "coordinates: " + c.Name();
  if (c.Definition().rfind("EPSG:", 0) == 0) line += " (" + c.Definition() + ")";
  if (c.Identity()) {
    line += ", as recorded";
  } else if (!c.Used().empty()) {
    line += ", by PROJ's ";
    bool first = true;
    for (const std::string& u : c.Used()) {
      line += (first ? "" : "; ") + u;
      first = false;
    }
  }
  line +=
      c.Vertical() ? "; heights as that CRS defines them" : "; heights above the WGS 84 ellipsoid";
  const std::string grid = c.MissingGridNote(meanLonDeg, meanLatDeg);
  if (!grid.empty()) line += "\n  note: " + grid;
  return line;
}

std::string InputLine(const CommonOptions& o, const survey::Survey& s) {
  std::string line = o.input + ": " + survey::InputKindName(s.kind);
  if (s.family) line += std::string(", ") + survey::FamilyName(*s.family);
  line += ", " + std::to_string(s.fileBytes) + " bytes, " + std::to_string(s.fixes.size()) +
          (s.fixes.size() == 1 ? " fix" : " fixes");
  if (s.fixesWithoutPosition != 0) {
    line += " (" + std::to_string(s.fixesWithoutPosition) + " more without position, skipped)";
  }
  if (!s.fixes.empty()) {
    line +=
        ", " + survey::IsoUtc(s.fixes.front().utc) + " to " + survey::IsoUtc(s.fixes.back().utc);
  }
  return line;
}

void ProblemLines(const survey::Survey& s, std::ostream& out, std::size_t limit) {
  if (!s.problems.empty()) {
    out << "  skipped bytes: " << s.skippedBytes << " in " << s.problems.size()
        << (s.problems.size() == 1 ? " place" : " places") << "\n";
    if (s.kind == survey::InputKind::kSurveyDataFile) {
      for (std::size_t i = 0; i < s.problems.size() && i < limit; ++i) {
        out << "  damaged at offset " << s.problems[i].offset << ": " << s.problems[i].text << "\n";
      }
      if (s.problems.size() > limit) {
        out << "  ... and " << s.problems.size() - limit << " more\n";
      }
    }
  }
  for (std::size_t i = 0; i < s.notes.size() && i < limit; ++i) {
    out << "  note at offset " << s.notes[i].offset << ": " << s.notes[i].text << "\n";
  }
  if (s.notes.size() > limit) out << "  ... and " << s.notes.size() - limit << " more notes\n";
}

Outcome WriteStaged(const CommonOptions& o, const std::string& fileName, OutputDataset* dataset,
                    bool (*writeText)(std::string& text, const void* context, std::string& error),
                    const void* context, std::ostream& out) {
  files::OutputFiles output;
  std::string error;
  bool usage = false;
  if (!output.Begin(o.output, o.overwrite, error, usage)) {
    return usage ? Usage(error) : Failed(error);
  }
  if (dataset != nullptr) {
    std::vector<MemoryFile> made;
    if (!WriteDatasetInMemory(*dataset, fileName, made, error)) return Failed(error);
    for (const MemoryFile& m : made) {
      if (!output.Add(m.name, m.bytes, error)) return Failed(error);
    }
  } else {
    std::string text;
    if (!writeText(text, context, error)) return Failed(error);
    if (!output.Add(fileName, text, error)) return Failed(error);
  }
  std::vector<files::OutputFiles::Written> written;
  if (!output.Commit(written, error, usage)) return usage ? Usage(error) : Failed(error);
  for (const files::OutputFiles::Written& w : written) {
    out << "wrote " << w.path << " (" << w.bytes << " bytes)\n";
  }
  return Outcome{};
}

}  // namespace kvora::exporting::gis
