// Shared steps of the GIS subcommands.
#include "export/gis/common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "export/files/output_files.hpp"
#include "export/gis/field_datum.hpp"
#include "export/subcommand.hpp"

namespace kvora::exporting::gis {

namespace fs = std::filesystem;

// Takes an export from its options to its finished files: it settles format and CRS, opens and
// streams the input, words the summary and stages the output. Helpers report failure as one
// sentence in error, and Usage or Failed then picks the exit status. Input flows through chained
// sinks; output flows from a GDAL dataset or a text writer into files that stay unnamed until the
// commit. Corrections to what GDAL wrote must therefore come before the descriptors are closed,
// the streams ended and the names given.
Outcome Usage(std::string sentence) { return Outcome{kExitUsage, std::move(sentence)}; }
Outcome Failed(std::string sentence) { return Outcome{kExitFailed, std::move(sentence)}; }

// Rounds to the given decimals, so 2.346 with two gives "2.35". A text longer than 63 characters
// is cut, not written past the buffer.
std::string Number(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// An explicit --format wins over the extension, so "-o a.csv --format gpx" asks for GPX. The
// result is stored only when all checks pass; on failure out keeps its value.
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
      // An extension that names no format is refused, so a mistyped one does not end in the
      // default format. Only an output without an extension falls through to the default.
      const std::string ext = fs::path(o.output).extension().string();
      if (!ext.empty()) {
        error = "the output's extension " + ext + " names no format: use one of " +
                FormatList(allowed) + ", or --format";
        return false;
      }
      // The first entry is the subcommand's default, so the order of the list matters and the list
      // must not be empty.
      f = allowed.front();
    }
  }
  // Both lookups may find a format that this subcommand does not list, so membership is tested
  // whichever way it was chosen.
  if (std::find(allowed.begin(), allowed.end(), *f) == allowed.end()) {
    error = std::string(Info(*f).name) + " is not offered here: use one of " + FormatList(allowed);
    return false;
  }
  // An empty driver name marks a format written without GDAL. For the others GDAL is asked, since
  // its builds differ in the drivers they contain.
  if (*Info(*f).driver != '\0' && !CanWrite(Info(*f).driver)) {
    error = std::string("this GDAL cannot write ") + Info(*f).name;
    return false;
  }
  out = *f;
  return true;
}

bool CheckOutput(const CommonOptions& o, std::string& error) {
  std::error_code ec;
  // Folders are refused before --overwrite is looked at, because that flag does not help with
  // them. The error_code overloads do not throw: a path that cannot be examined passes here and is
  // left to OutputFiles::Begin.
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

// Empty strings leave kind, family and date in r as they were, so the reader's own defaults hold.
bool ReadOptionsFrom(const CommonOptions& o, survey::ReadOptions& r, std::string& error) {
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
  return true;
}

bool CheckDamage(const CommonOptions& o, const survey::Totals& t, std::string& error) {
  // Only survey data files are refused for damage; raw streams and captures pass whatever their
  // count. The count is kept apart from the list, and front() needs at least one stored problem
  // whenever the count is not zero.
  if (t.survey.kind == survey::InputKind::kSurveyDataFile && t.problems != 0 && !o.skipDamaged) {
    const survey::Problem& p = t.survey.problems.front();
    error = o.input + " is damaged (" + std::to_string(t.problems) +
            (t.problems == 1 ? " problem" : " problems") + ", the first at offset " +
            std::to_string(p.offset) + ": " + p.text + "); --skip-damaged exports what checks out";
    return false;
  }
  return true;
}

bool StreamedInput::Open(const CommonOptions& o, std::string& error) {
  // Options are parsed first, so a malformed --not-before is reported before the input is opened.
  if (!ReadOptionsFrom(o, options_, error)) return false;
  return input_.Open(o.input, files::RecordedInputRules(), error);
}

void StreamedInput::Read(survey::SurveySink& sink, ppk::Correction* correction) {
  if (correction != nullptr) {
    // The correction's sink stands in front of the caller's, so that what is read passes through
    // it first. The second call has no correction and does the actual reading; the wrapper only
    // needs to live that long.
    ppk::Correction::Sink through(*correction, sink);
    Read(through);
    return;
  }
  // The kind told once holds for every later reading (no counting readings again).
  struct Kind final : survey::ForwardingSink {
    using ForwardingSink::ForwardingSink;
    void OnEnd(const survey::Totals& t) override {
      // The kind is noted before the totals are passed on, then used below once the stream has
      // returned.
      kind = t.survey.kind;
      inner_.OnEnd(t);
    }
    std::optional<survey::InputKind> kind;
  } kind(sink);
  survey::StreamSurvey(input_.Bytes(), options_, kind, &input_);
  // A kind set by --input is not replaced. If the stream ended without totals, the field stays
  // empty and the next reading has to tell the kind again. PostProcess hands these options to the
  // correction, which so gets the kind too when a reading came before.
  if (!options_.kind) options_.kind = kind.kind;
}

Outcome PostProcess(const CommonOptions& o, const StreamedInput& input, ppk::Correction& correction,
                    ppk::Result& result,
                    const std::function<bool(const survey::Totals&, std::string&)>& check) {
  // Without post-processing options this is a success that leaves correction and result untouched.
  if (!o.ppk.Requested()) return Outcome{};
  std::string error;
  if (!correction.Open(o.input, input.Options(), error)) return Usage(error);
  const survey::Totals& t = correction.Totals();
  // Damage is tested before the caller's own check, and both before the costly run. An empty check
  // function is allowed and skipped.
  if (!CheckDamage(o, t, error) || (check && !check(t, error))) return Usage(error);
  bool usage = false;
  // Run says through usage whether the command line or input was at fault or the work itself
  // failed, which decides between exit status 2 and 1.
  if (!correction.Run(o.ppk, result, error, usage)) return usage ? Usage(error) : Failed(error);
  return Outcome{};
}

// Whatever is neither integer nor real becomes text, so a column type added later is written as a
// string until it gets a case here.
FieldType TypeOf(ppk::ColumnType t) {
  return t == ppk::ColumnType::kInteger ? FieldType::kInteger
         : t == ppk::ColumnType::kReal  ? FieldType::kReal
                                        : FieldType::kString;
}

// Returns null with a sentence in error when the options do not go together. With --datum the
// field's own shift is used, without it PROJ; the survey's mean position picks the UTM zone in
// both.
std::unique_ptr<Coordinates> ChooseCrs(const CommonOptions& o, Format format, double meanLatDeg,
                                       double meanLonDeg, std::string& error) {
  // Only these two spellings mean UTM; any other, "Utm" included, goes on to Coordinates::Create
  // as a CRS definition.
  const bool utm = o.crs == "utm" || o.crs == "UTM";
  // CAD programs draw in metres: a drawing in degrees is of no use there.
  const bool cad = format == Format::kDxf && o.crs.empty();
  if (!o.datum.empty()) {
    FieldDatum d;
    if (!ParseFieldDatum(o.datum, d, error)) return nullptr;
    if (!o.crs.empty() && !utm) {
      error = "--datum gives the field's own numbers (geographic, or UTM with --crs utm); for " +
              o.crs + " through PROJ leave out --datum";
      return nullptr;
    }
    // Readers of such a format take its numbers as WGS 84, so positions on another datum would
    // appear displaced without any sign of it.
    if (Info(format).wgs84Only) {
      error = std::string(Info(format).name) +
              " holds WGS 84 longitude and latitude only: leave out --datum, or choose another "
              "format for the field's " +
              d.name + " numbers";
      return nullptr;
    }
    std::optional<int> zone;
    // Without a zone the coordinates stay geographic. The hemisphere comes from the mean latitude:
    // below zero is south, and exactly zero counts as north.
    if (utm || cad) zone = ControlZone(meanLonDeg);
    return Coordinates::CreateField(d, zone, meanLatDeg < 0, error);
  }
  std::string target = o.crs.empty() ? kWgs84Crs : o.crs;
  // This replaces the default for a DXF drawing without --crs, so such a drawing is in metres,
  // while a CRS given by the user is left alone.
  if (utm || cad) target = UtmCrsFor(meanLatDeg, meanLonDeg);
  std::unique_ptr<Coordinates> c = Coordinates::Create(target, error);
  if (!c) return nullptr;
  // The test is on the finished coordinates and not on the option's text, so a --crs that leaves
  // the recorded numbers unchanged is still accepted.
  if (Info(format).wgs84Only && !c->Identity()) {
    error = std::string(Info(format).name) +
            " holds WGS 84 longitude and latitude only: leave out --crs, or choose another "
            "format for " +
            c->Name();
    return nullptr;
  }
  return c;
}

std::string DatumDifferenceLine(const Coordinates& c, double meanLatDeg, double meanLonDeg,
                                double meanHeightM) {
  const std::optional<DatumDifference> d =
      CompareFieldAndProj(c, meanLatDeg, meanLonDeg, meanHeightM);
  // An empty text means there is nothing to compare, so the caller can leave the note out.
  if (!d) return "";
  // Horizontal distance only: 0.30 m east and 0.40 m north give 0.50 m apart. The sign of each
  // part tells the direction from the field's position to PROJ's.
  const double apart = std::hypot(d->eastM, d->northM);
  std::string line =
      "  note: " + d->datum + " two ways: the field's three-parameter shift (" + d->fieldShift +
      ", abridged Molodensky, as kvora-host --datum " + d->datum + " applies it) and PROJ's \"" +
      d->projOperation + "\"" + (d->projCrs.empty() ? "" : " to " + d->projCrs) +
      " place the survey's mean position " + Number(apart, 2) + " m apart (PROJ's " +
      Number(d->eastM, 2) + " m east, " + Number(d->northM, 2) + " m north of the field's)";
  line += c.Field() != nullptr
              ? "; this file holds the field's numbers"
              : "; this file holds PROJ's (--datum " + d->datum + " gives the field's numbers)";
  return line;
}

// Longitude comes before latitude here, the reverse of DatumDifferenceLine. All are doubles, so
// swapped arguments would compile unnoticed.
std::string CoordinateLine(const Coordinates& c, double meanLonDeg, double meanLatDeg,
                           const std::string& heights) {
  std::string line = "coordinates: " + c.Name();
  // rfind from position 0 tests only the start of the text. A short EPSG code is shown after the
  // name; a long PROJ string is not.
  if (c.Definition().rfind("EPSG:", 0) == 0) line += " (" + c.Definition() + ")";
  if (c.Identity()) {
    line += ", as recorded";
  } else if (!c.Used().empty()) {
    line += c.Field() != nullptr ? ", " : ", by PROJ's ";
    bool first = true;
    for (const std::string& u : c.Used()) {
      line += (first ? "" : "; ") + u;
      first = false;
    }
  }
  // Wording supplied by the caller replaces the default about heights and gets a line of its own;
  // otherwise the CRS decides what the heights refer to.
  if (!heights.empty()) {
    line += "\n" + heights;
  } else if (c.Field() != nullptr) {
    line += "; heights above the " + c.Field()->name + " ellipsoid, as the field shifted them";
  } else {
    line += c.Vertical() ? "; heights as that CRS defines them"
                         : "; heights above the WGS 84 ellipsoid";
  }
  const std::string grid = c.MissingGridNote(meanLonDeg, meanLatDeg);
  if (!grid.empty()) line += "\n  note: " + grid;
  return line;
}

std::string InputLine(const CommonOptions& o, const survey::Summary& sum) {
  const survey::Survey& s = sum.totals.survey;
  std::string line = o.input + ": " + survey::InputKindName(s.kind);
  if (s.family) line += std::string(", ") + survey::FamilyName(*s.family);
  line += ", " + std::to_string(s.fileBytes) + " bytes, " + std::to_string(sum.fixes) +
          (sum.fixes == 1 ? " fix" : " fixes");
  if (s.fixesWithoutPosition != 0) {
    line += " (" + std::to_string(s.fixesWithoutPosition) + " more without position, skipped)";
  }
  // With no fixes there is no first or last time, so the range is left out.
  if (sum.fixes != 0) {
    line += ", " + survey::IsoUtc(sum.firstUtc) + " to " + survey::IsoUtc(sum.lastUtc);
  }
  return line;
}

// Fills a summary from a survey held in memory, so that both ways of reading share one wording.
// The first and last elements give the times, so the fixes have to be in time order.
std::string InputLine(const CommonOptions& o, const survey::Survey& s) {
  survey::Summary sum;
  sum.totals.survey.kind = s.kind;
  sum.totals.survey.family = s.family;
  sum.totals.survey.fileBytes = s.fileBytes;
  sum.totals.survey.fixesWithoutPosition = s.fixesWithoutPosition;
  sum.fixes = s.fixes.size();
  if (!s.fixes.empty()) {
    sum.firstUtc = s.fixes.front().utc;
    sum.lastUtc = s.fixes.back().utc;
  }
  return InputLine(o, sum);
}

void ProblemLines(const survey::Totals& t, std::ostream& out, std::size_t limit) {
  const survey::Survey& s = t.survey;
  if (t.problems != 0) {
    out << "  skipped bytes: " << s.skippedBytes << " in " << t.problems
        << (t.problems == 1 ? " place" : " places") << "\n";
    // Places are listed for survey data files only; other kinds get just the total of skipped
    // bytes.
    if (s.kind == survey::InputKind::kSurveyDataFile) {
      for (std::size_t i = 0; i < s.problems.size() && i < limit; ++i) {
        out << "  damaged at offset " << s.problems[i].offset << ": " << s.problems[i].text << "\n";
      }
      // The remainder is counted from the total, not from the stored list: 12 problems with a
      // limit of 10 print ten lines and "... and 2 more". The list must hold at least as many
      // entries as are to be printed.
      if (t.problems > limit) out << "  ... and " << t.problems - limit << " more\n";
    }
  }
  for (std::size_t i = 0; i < s.notes.size() && i < limit; ++i) {
    out << "  note at offset " << s.notes[i].offset << ": " << s.notes[i].text << "\n";
  }
  if (t.notes > limit) out << "  ... and " << t.notes - limit << " more notes\n";
}

void ProblemLines(const survey::Survey& s, std::ostream& out, std::size_t limit) {
  survey::Totals t;
  t.survey.kind = s.kind;
  t.survey.skippedBytes = s.skippedBytes;
  // Only the entries that can be printed are copied, while the full counts are set below, so the
  // "more" lines still come out right.
  t.survey.problems.assign(
      s.problems.begin(),
      s.problems.begin() + static_cast<std::ptrdiff_t>(std::min(limit, s.problems.size())));
  t.survey.notes.assign(s.notes.begin(), s.notes.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(limit, s.notes.size())));
  t.problems = s.problems.size();
  t.notes = s.notes.size();
  ProblemLines(t, out, limit);
}

Heights HeightsFor(Format format, const Coordinates& c) {
  Heights h;
  // GPX and KML give elevations above mean sea level, so the geoid's height has to be taken off
  // the ellipsoidal one.
  h.geoid = format == Format::kGpx || format == Format::kKml;
  if (h.geoid) {
    std::string error;
    h.egm96 = GeoidHeights::Create(error);
    if (h.egm96) {
      h.surface = "the EGM96 geoid: " + h.egm96->Description();
    } else {
      // A missing grid does not stop the export here: the reason is kept for the caller, and
      // Height then returns false for each point.
      h.missing = error;
      h.surface = "nothing (no geoid grid)";
    }
  } else if (c.Field() != nullptr) {
    h.surface = "the " + c.Field()->name + " ellipsoid, as the field shifted them";
  } else if (c.Vertical() && !c.Identity()) {
    h.surface = "what " + c.Name() + " defines";
  } else {
    h.surface = "the WGS 84 ellipsoid";
  }
  return h;
}

// False means no height is known, and out is left alone. For formats without a geoid z passes
// unchanged and geoidM is not written, so the caller must not rely on it there.
bool Heights::Height(double latDeg, double lonDeg, double z, double& out, double* geoidM) {
  if (!geoid) {
    out = z;
    return true;
  }
  double n = 0;
  if (!egm96 || !egm96->Undulation(latDeg, lonDeg, n)) return false;
  // The undulation is the geoid's height above the ellipsoid: z = 10.0 with n = -5.5 gives 15.5.
  out = z - n;
  if (geoidM != nullptr) *geoidM = n;
  return true;
}

namespace {

// The files GDAL makes for an output: unnamed files beside it until Commit names them.
class StagedFiles final : public FileStore {
 public:
  // Only a reference to output is kept, so output must outlive the store; WriteStaged declares it
  // first for that reason.
  explicit StagedFiles(files::OutputFiles& output, std::string folder)
      : output_(output), folder_(std::move(folder)) {}
  // Closes the descriptors when a run returns early. After an explicit CloseAll the list is empty,
  // so none is closed twice.
  ~StagedFiles() override { CloseAll(); }
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  int Create(const std::string& name, std::string& error) override {
    // Creating a name again drops its earlier file, so each name has one descriptor and starts
    // empty. The store owns the descriptor, and callers must not close it.
    Remove(name);
    const int fd = output_.AddStream(name, error);
    if (fd >= 0) open_.push_back({name, fd});
    return fd;
  }
  int Find(const std::string& name) const override {
    for (const Open& o : open_) {
      if (o.name == name) return o.fd;
    }
    return -1;
  }
  bool Remove(const std::string& name) override {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->name == name) {
        ::close(it->fd);
        // Erasing destroys the entry's string while name is still needed on the next line, so
        // callers must pass a string of their own, such as one from Names().
        open_.erase(it);
        output_.Remove(name);
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const Open& o : open_) names.push_back(o.name);
    // Sorted, so that FindFile's choice does not depend on the order in which GDAL made the files.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Path(const std::string& name) const override {
    return (fs::path(folder_) / name).string();
  }
  // Before the files are made whole: the store's descriptors are done with.
  void CloseAll() {
    for (const Open& o : open_) ::close(o.fd);
    open_.clear();
  }

 private:
  struct Open {
    std::string name;
    int fd;
  };
  files::OutputFiles& output_;
  std::string folder_;
  std::vector<Open> open_;
};

std::string FindFile(const FileStore& files, const std::string& extension) {
  for (const std::string& n : files.Names()) {
    // The whole extension is compared, dot included, so ".csv" does not find the ".csvt" file. No
    // match gives an empty name.
    if (fs::path(n).extension() == extension) return n;
  }
  return {};
}

// Reaching the end of the file is a success with got below count, so callers that need all bytes
// must compare the two. On an error it returns false and errno holds the cause. pread leaves the
// descriptor's own position where it was.
bool ReadAt(int fd, std::uint64_t at, char* to, std::size_t count, std::size_t& got) {
  got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, to + got, count - got, static_cast<off_t>(at + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n == 0;
    }
  }
  return true;
}

// Returns 0 or an errno value. Short writes are carried on: if 4 of 10 bytes go out at offset 100,
// the next call writes 6 at 104.
int WriteAt(int fd, std::uint64_t at, const char* from, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, from, count, static_cast<off_t>(at));
    if (n > 0) {
      from += n;
      at += static_cast<std::uint64_t>(n);
      count -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of nothing without an error becomes EIO, as trying again could loop for ever.
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

// The file's first `limit` bytes at most, or up to and with its first line when `line`.
bool ReadHead(const FileStore& files, const std::string& name, std::size_t limit, bool line,
              std::string& out, std::string& error) {
  const int fd = files.Find(name);
  out.clear();
  char chunk[65536];
  for (;;) {
    std::size_t got = 0;
    // The last piece is cut to what the limit still allows, so out never grows past it.
    const std::size_t want = std::min(sizeof chunk, limit - out.size());
    if (!ReadAt(fd, out.size(), chunk, want, got)) {
      error = "cannot read back " + files.Path(name) + ": " + std::strerror(errno);
      return false;
    }
    out.append(chunk, got);
    if (line) {
      if (const std::size_t nl = out.find('\n'); nl != std::string::npos) {
        // The newline itself is dropped, but a carriage return before it stays and is left to the
        // caller.
        out.resize(nl);
        return true;
      }
    }
    // A short read means the end of the file. Without a newline within the limit, what was read so
    // far is returned as a success.
    if (got < want || out.size() >= limit) return true;
  }
}

// Puts `head` in place of the file's first `oldLength` bytes, moving the rest when the
// lengths differ.
bool ReplaceHead(const FileStore& files, const std::string& name, std::size_t oldLength,
                 const std::string& head, std::string& error) {
  const int fd = files.Find(name);
  struct stat st {};
  int e = ::fstat(fd, &st) == 0 ? 0 : errno;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> chunk(65536);
  if (e == 0 && head.size() > oldLength) {
    // Later bytes first, from the end back.
    const std::uint64_t by = head.size() - oldLength;
    // The tail moves towards the end, so copying starts there; from the front it would overwrite
    // bytes not yet read. With an old length of 10, a head of 13 and 100 bytes in all, bytes 10 to
    // 99 land at 13 to 102.
    for (std::uint64_t end = size; e == 0 && end > oldLength;) {
      const std::uint64_t begin = end - std::min<std::uint64_t>(chunk.size(), end - oldLength);
      std::size_t got = 0;
      const auto count = static_cast<std::size_t>(end - begin);
      // The size was taken beforehand, so a short read here is an error too, not a normal end.
      e = ReadAt(fd, begin, chunk.data(), count, got) && got == count ? 0 : EIO;
      if (e == 0) e = WriteAt(fd, begin + by, chunk.data(), count);
      end = begin;
    }
  } else if (e == 0 && head.size() < oldLength) {
    const std::uint64_t by = oldLength - head.size();
    // The tail moves towards the front, so copying runs forward: each block lands on bytes already
    // copied or on the old head.
    for (std::uint64_t at = oldLength; e == 0 && at < size;) {
      std::size_t got = 0;
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
      e = ReadAt(fd, at, chunk.data(), count, got) && got == count ? 0 : EIO;
      if (e == 0) e = WriteAt(fd, at - by, chunk.data(), count);
      at += count;
    }
    // Without the cut the last bytes would stand twice at the end of the file.
    if (e == 0 && ::ftruncate(fd, static_cast<off_t>(size - by)) != 0) e = errno;
  }
  // The head comes last. A longer one written earlier would cover the start of the tail before it
  // had been moved.
  if (e == 0) e = WriteAt(fd, 0, head.data(), head.size());
  if (e != 0) {
    error = "cannot write " + files.Path(name) + ": " + std::strerror(e);
    return false;
  }
  return true;
}

}  // namespace

bool SetDxfUnits(FileStore& files, double metresPerUnit, std::string& error) {
  const std::string name = FindFile(files, ".dxf");
  if (name.empty()) {
    error = "GDAL wrote no .dxf file";
    return false;
  }
  const std::string path = files.Path(name);
  // The header section comes first: its variables are within its first mebibyte.
  std::string text;
  if (!ReadHead(files, name, std::size_t{1} << 20, false, text, error)) return false;
  // Kept before the edits, which may change the text's length; ReplaceHead needs the length that
  // the text has in the file.
  const std::size_t headLength = text.size();
  // $INSUNITS: 0 unitless, 2 feet, 6 metres, 21 US survey feet; $MEASUREMENT: 0 imperial, 1
  // metric.
  int units = 0;
  int measurement = 1;
  // The tolerance has to be this tight: the two feet, 0.3048 and about 0.3048006 m, differ by only
  // 6.1e-7. A unit that matches none stays unitless and metric.
  if (std::fabs(metresPerUnit - 1.0) < 1e-9) {
    units = 6;
  } else if (std::fabs(metresPerUnit - 0.3048) < 1e-9) {
    units = 2;
    measurement = 0;
  } else if (std::fabs(metresPerUnit - 1200.0 / 3937.0) < 1e-9) {
    units = 21;
    measurement = 0;
  }
  const auto set = [&](const std::string& variable, int value) {
    // "$NAME", its group code 70, then the value: every line ends in "\n" or "\r\n".
    const std::size_t at = text.find(variable + "\n");
    const std::size_t atCr = text.find(variable + "\r\n");
    const std::size_t name = at != std::string::npos ? at : atCr;
    if (name == std::string::npos) return false;
    std::size_t line = text.find('\n', name);                             // end of the name
    line = line == std::string::npos ? line : text.find('\n', line + 1);  // end of " 70"
    if (line == std::string::npos) return false;
    const std::size_t begin = line + 1;
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) return false;
    // A carriage return stays outside the replaced range, so the file keeps its line ends.
    if (end > begin && text[end - 1] == '\r') --end;
    char v[16];
    // Padded to six characters, so 6 becomes five blanks and the digit. A value that had another
    // width changes the text's length.
    std::snprintf(v, sizeof v, "%6d", value);
    text.replace(begin, end - begin, v);
    return true;
  };
  if (!set("$INSUNITS", units) || !set("$MEASUREMENT", measurement)) {
    error = path + " has no $INSUNITS or $MEASUREMENT to set: GDAL's DXF header template differs";
    return false;
  }
  return ReplaceHead(files, name, headLength, text, error);
}

// Rewrites the .csvt, the one-line list of column types beside a CSV, so that the named columns
// read as DateTime. Names that are not in the header have no effect.
bool MarkCsvDateTimes(FileStore& files, const std::vector<std::string>& columns,
                      std::string& error) {
  const auto split = [](const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    for (const char c : line) {
      // Quotes are dropped and not interpreted, so a comma inside a quoted column name would split
      // it in two. The comparison of counts below refuses a header that no longer matches its
      // types.
      if (c == ',') {
        cells.push_back(cell);
        cell.clear();
      } else if (c != '"' && c != '\r') {
        cell.push_back(c);
      }
    }
    cells.push_back(cell);
    return cells;
  };
  const std::string csv = FindFile(files, ".csv");
  const std::string csvt = FindFile(files, ".csvt");
  std::string header;
  std::string types;
  constexpr std::size_t kLineLimit = std::size_t{1} << 20;
  if (csv.empty() || csvt.empty() || !ReadHead(files, csv, kLineLimit, true, header, error) ||
      !ReadHead(files, csvt, kLineLimit, true, types, error) || header.empty() || types.empty()) {
    // ReadHead gives an empty line without an error for an empty file, so this sentence stands in
    // when no other was set.
    if (error.empty()) error = "GDAL wrote no CSV header or no .csvt";
    return false;
  }
  const std::vector<std::string> names = split(header);
  std::vector<std::string> kinds = split(types);
  if (kinds.size() != names.size()) {
    error = files.Path(csvt) + " does not match the columns of " + files.Path(csv);
    return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const std::string& c : columns) {
      if (names[i] == c) kinds[i] = "DateTime";
    }
  }
  std::string line;
  for (const std::string& k : kinds) line += (line.empty() ? "" : ",") + k;
  line += "\n";
  // Creates the file anew instead of writing over it, so nothing of a longer old line remains.
  // Only the header of the .csv was read; its rows are untouched.
  const int fd = files.Create(csvt, error);
  if (fd < 0) return false;
  if (const int e = WriteAt(fd, 0, line.data(), line.size()); e != 0) {
    error = "cannot write " + files.Path(csvt) + ": " + std::strerror(e);
    return false;
  }
  return true;
}

// With a dataset GDAL makes one or more files and finish may alter them; without one, writeText
// produces a single file and finish is not used. The existing output is not touched by name before
// Commit.
Outcome WriteStaged(const CommonOptions& o, const std::string& fileName, OutputDataset* dataset,
                    bool (*writeText)(std::string& text, const DrainText& drain,
                                      const void* context, std::string& error),
                    const void* context, std::ostream& out,
                    const std::function<bool(FileStore&, std::string&)>& finish) {
  files::OutputFiles output;
  std::string error;
  bool usage = false;
  // The overwrite rule is passed on here as well, so it does not rest on the earlier CheckOutput
  // alone.
  if (!output.Begin(o.output, o.overwrite, error, usage)) {
    return usage ? Usage(error) : Failed(error);
  }
  const fs::path target(o.output);
  StagedFiles made(output, target.has_parent_path() ? target.parent_path().string() : ".");
  if (dataset != nullptr) {
    if (!WriteDatasetInto(*dataset, fileName, made, error)) return Failed(error);
    if (dataset->driver == "CSV") {
      // GDAL writes a .prj beside the .csvt; it would clash with a shapefile of the same name,
      // and the summary names the CRS.
      for (const std::string& n : made.Names()) {
        if (fs::path(n).extension() == ".prj") made.Remove(n);
      }
    }
    // finish works through the store's descriptors, so it has to run before CloseAll.
    if (finish && !finish(made, error)) return Failed(error);
    made.CloseAll();
    if (!output.EndStreams(error)) return Failed(error);
  } else {
    const int fd = output.AddStream(fileName, error);
    if (fd < 0) return Failed(error);
    std::uint64_t at = 0;
    const std::string path =
        (target.has_parent_path() ? target.parent_path() / fileName : fs::path(fileName)).string();
    // The writer may call this whenever its text has grown, and the text is emptied after each
    // write, so the whole export need not be held in memory. The offset carries on between calls:
    // pieces of 100 and 50 bytes go to 0 and 100.
    const DrainText drain = [&](std::string& text, std::string& e) {
      if (const int r = WriteAt(fd, at, text.data(), text.size()); r != 0) {
        e = "cannot write " + path + ": " + std::strerror(r);
        return false;
      }
      at += text.size();
      text.clear();
      return true;
    };
    std::string bytes;
    // The second part writes what the writer left in the buffer; after a failure it is skipped, so
    // the first error is kept.
    bool ok = writeText(bytes, drain, context, error) && drain(bytes, error);
    // The descriptor is closed in either case. Some write errors show only at close, so its result
    // counts, but it does not replace an earlier error.
    if (::close(fd) != 0 && ok) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      ok = false;
    }
    if (!ok || !output.EndStream(error)) return Failed(error);
  }
  // Sorted before the commit, so that the "wrote" lines follow the names and not the order of
  // creation.
  output.SortByName();
  std::vector<files::OutputFiles::Written> written;
  // The files get their names here, so only now may the summary report them as written.
  if (!output.Commit(written, error, usage)) return usage ? Usage(error) : Failed(error);
  for (const files::OutputFiles::Written& w : written) {
    out << "wrote " << w.path << " (" << w.bytes << " bytes)\n";
  }
  return Outcome{};
}

}  // namespace kvora::exporting::gis
