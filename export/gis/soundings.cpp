// Soundings: the echo file read line by line, times on the header's week, points on the grid
// the file was written in (no transformation: the northings and eastings are the control's own).
// Nothing grows with the session: the echo file is read once per pass a sounding at a time and
// the fixes wait in a temporary file. The results are those of reading it whole, but for a
// time that comes again more than kSharedWindow lines on (not flagged as shared) and a line
// longer than kMaxEchoLineBytes (refused as too long, not for what it holds).
#include "export/gis/soundings.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "export/files/input_files.hpp"
#include "export/gis/echo_grid.hpp"
#include "export/gis/tide.hpp"
#include "gps/gps_time.hpp"

namespace kvora::exporting::gis {

namespace {

TrackPoint PointOf(const survey::Fix& f) {
  return TrackPoint{f.week, f.timeOfWeekS, f.utc, f.latDeg, f.lonDeg, f.heightM};
}

namespace fs = std::filesystem;

// Echo files grow by a line a second: a day of soundings is a few megabytes.
constexpr std::size_t kMaxEchoFileBytes = std::size_t{1} << 31;
// A line no sounder writes; longer ones are refused as such.
constexpr std::size_t kMaxEchoLineBytes = std::size_t{1} << 16;
// Soundings of one time lie within this many lines of each other (a tick the control held):
// a time that comes again further on is not flagged (reading the whole file flagged it too).
constexpr std::size_t kSharedWindow = 4096;

// The fixes of the survey, 48 bytes each, in a temporary file read back through a small cache
// of blocks: the soundings look up the fixes around their times, which move on slowly, while
// the halving of a search keeps coming back to the same few blocks.
class SpooledTrack final : public TrackSource {
 public:
  SpooledTrack() : file_(std::tmpfile()) {}
  ~SpooledTrack() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  SpooledTrack(const SpooledTrack&) = delete;
  SpooledTrack& operator=(const SpooledTrack&) = delete;

  void Push(const TrackPoint& p) {
    if (size_ == 0) front_ = p;
    inOrder_ = inOrder_ && (size_ == 0 || p.utc >= last_);
    last_ = p.utc;
    ++size_;
    if (file_ == nullptr) {
      memory_.push_back(p);  // no temporary file: held as before
      return;
    }
    pending_.push_back(p);
    if (pending_.size() == kBlock * 16) Flush();
  }
  /// After the last fix; false with one sentence when the file could not be written.
  bool Finish(std::string& error) {
    Flush();
    if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
    if (failed_) error = "cannot write the survey's track to a temporary file";
    return !failed_;
  }
  bool Failed() const { return failed_; }
  std::size_t Size() const override { return size_; }
  const TrackPoint& Front() const { return front_; }
  /// Whether the fixes' UTC times never go back in file order.
  bool InOrder() const { return inOrder_; }

  TrackPoint At(std::size_t i) override {
    if (file_ == nullptr) return memory_[i];
    const std::size_t block = i / kBlock;
    Block& b = cache_[block % cache_.size()];
    if (b.index != block) {
      const std::size_t n = std::min(kBlock, size_ - block * kBlock);
      b.index = block;
      b.points.resize(n);
      const auto bytes = static_cast<ssize_t>(n * sizeof(TrackPoint));
      if (::pread(::fileno(file_), b.points.data(), static_cast<std::size_t>(bytes),
                  static_cast<off_t>(block * kBlock * sizeof(TrackPoint))) != bytes) {
        failed_ = true;
        b.index = kNone;
        return TrackPoint{};
      }
    }
    return b.points[i % kBlock];
  }

 private:
  static constexpr std::size_t kBlock = 64;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Block {
    std::size_t index = kNone;
    std::vector<TrackPoint> points;
  };

  void Flush() {
    if (file_ != nullptr && !pending_.empty() &&
        std::fwrite(pending_.data(), sizeof(TrackPoint), pending_.size(), file_) !=
            pending_.size()) {
      failed_ = true;
    }
    pending_.clear();
  }

  std::FILE* file_;
  std::vector<TrackPoint> memory_, pending_;
  std::array<Block, 256> cache_;
  std::size_t size_ = 0;
  TrackPoint front_;
  platform::FileTime last_ = 0;
  bool inOrder_ = true, failed_ = false;
};

// Spools each fix and keeps the totals.
class TrackKeeper final : public survey::SurveySink {
 public:
  TrackKeeper(SpooledTrack& track, survey::Totals& totals) : track_(track), totals_(totals) {}
  void OnFix(const survey::Fix& f, std::size_t) override { track_.Push(PointOf(f)); }
  void OnEnd(const survey::Totals& t) override { totals_ = t; }

 private:
  SpooledTrack& track_;
  survey::Totals& totals_;
};

// The UTC time of the last fix at or before a time: the fixes as they are when their times
// never go back, sorted in memory (8 bytes a fix) when they do.
class FixTimes {
 public:
  explicit FixTimes(SpooledTrack& track) : track_(track) {
    if (track.InOrder()) return;
    sorted_.reserve(track.Size());
    for (std::size_t i = 0; i < track.Size(); ++i) sorted_.push_back(track.At(i).utc);
    std::sort(sorted_.begin(), sorted_.end());
  }
  std::optional<platform::FileTime> Before(platform::FileTime utc) {
    // std::upper_bound's search.
    const std::size_t after =
        FirstNotBefore(track_.Size(), [&](std::size_t i) { return !(utc < At(i)); });
    if (after == 0) return std::nullopt;
    return At(after - 1);
  }

 private:
  platform::FileTime At(std::size_t i) { return sorted_.empty() ? track_.At(i).utc : sorted_[i]; }
  SpooledTrack& track_;
  std::vector<platform::FileTime> sorted_;
};

// The echo file read once per pass, a line at a time; standard input is held whole, since it
// cannot be read again.
class EchoReader {
 public:
  explicit EchoReader(std::string path) : path_(std::move(path)) {}
  using Each = std::function<void(const survey::EchoSounding&)>;
  /// Each sounding to `each` (a line late: see EchoLineParser), each refused line to `refused`.
  /// Usage errors: the file cannot be read, or its header is none.
  bool Read(const Each& each, const std::function<void(survey::RefusedLine)>& refused,
            survey::EchoRecording& header, Outcome& failure) {
    struct Into : survey::EchoLineParser::Sink {
      const Each& each;
      const std::function<void(survey::RefusedLine)>& refused;
      Into(const Each& e, const std::function<void(survey::RefusedLine)>& r)
          : each(e), refused(r) {}
      void Sounding(const survey::EchoSounding& d) override { each(d); }
      void Refused(survey::RefusedLine line) override { refused(std::move(line)); }
    } into(each, refused);
    survey::EchoLineParser parser(into);
    bool ok = true;
    std::string why, error;
    const auto line = [&](std::string_view text, bool cut) {
      if (ok) ok = parser.Line(text, why, cut);
    };
    const files::InputRules rules = files::EchoFileInputRules(kMaxEchoFileBytes);
    if (path_ == "-") {
      if (!held_ && !files::ReadInputText(path_, rules, text_, error)) {
        failure = Usage(error);
        return false;
      }
      held_ = true;
      std::string_view text = text_;
      // The header is judged on its three lines whatever follows.
      for (int i = 0; i < 3; ++i) line(NextLine(text), false);
      while (!text.empty()) line(NextLine(text), false);
    } else if (!files::ReadInputLines(path_, rules, kMaxEchoLineBytes, line, error)) {
      failure = Usage(error);
      return false;
    }
    if (!ok || !parser.Finish(why)) {
      failure = Usage(path_ + " is no echo file: " + why);
      return false;
    }
    header = parser.header();
    return true;
  }

 private:
  static std::string_view NextLine(std::string_view& text) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return line;
  }

  std::string path_;
  std::string text_;
  bool held_ = false;
};

// What the first reading of the echo file finds: the counts, the refused lines (the first few
// by line), whether the height column is a Z, and the times that more than one sounding has.
struct EchoSummary {
  survey::EchoRecording header;
  std::size_t lines = 0;  ///< soundings with a position
  std::size_t withoutPosition = 0;
  std::size_t refused = 0;
  std::vector<survey::RefusedLine> firstRefused;  ///< by line, at most kRefusedShown
  bool heightIsZ = false;
  std::unordered_set<std::int64_t> sharedTimes;  ///< centiseconds of the week
};

constexpr std::size_t kRefusedShown = 5;

std::int64_t TimeKey(double timeOfWeekS) {
  return static_cast<std::int64_t>(std::round(timeOfWeekS * 100));
}

bool Positioned(const survey::EchoSounding& d) { return d.northingM != 0 || d.eastingM != 0; }

}  // namespace

bool ParseEchoFile(std::string_view text, EchoFile& out, std::string& error) {
  out = EchoFile{};
  survey::EchoRecording r;
  if (!survey::ParseEchoRecording(text, r, error)) return false;
  out.soundSpeed = r.soundSpeed;
  out.draftM = r.draftM;
  out.week = r.week;
  for (const survey::EchoSounding& d : r.soundings) {
    if (d.northingM == 0 && d.eastingM == 0) {
      ++out.withoutPosition;
      continue;
    }
    out.lines.push_back(EchoFile::Line{d.line, d.timeOfWeekS, d.northingM, d.eastingM, d.heightM,
                                       d.depthM, d.weeksOn});
  }
  out.unreadable = r.refused.size();
  out.firstUnreadable = r.refused.empty() ? 0 : r.refused.front().line;
  out.refused = std::move(r.refused);
  return true;
}

namespace {

bool ReadText(const std::string& path, std::uintmax_t limit, std::string& text,
              std::string& error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    error = "cannot read " + path + ": it is a directory";
    return false;
  }
  if (fs::exists(path, ec) && fs::file_size(path, ec) > limit) {
    error = path + " is too large";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  text.assign((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

std::string Signed(double v) { return (v >= 0 ? "+" : "") + Number(v, 2); }

}  // namespace

Outcome RunSoundings(const SoundingsOptions& o, std::ostream& out) {
  std::string error;
  Format format{};
  if (!CheckOutput(o, error)) return Usage(error);
  if (!ChooseFormat(o, SoundingFormats(), format, error)) return Usage(error);
  // --crs utm asks for the output in the session's UTM CRS, by the rule features and track
  // follow; any other --crs names the grid the echo file was written in.
  const bool toUtm = o.crs == "utm" || o.crs == "UTM";
  const std::string gridCrs = toUtm ? std::string() : o.crs;
  const int given = !gridCrs.empty() + !o.utmZone.empty() + !o.survey.empty();
  if (given == 0) {
    return Usage(o.input +
                 " carries no UTM zone: give it with --utm-zone (as 23S), --crs, or --survey with "
                 "a survey data file of the same session");
  }
  if (given > 1) return Usage("give one of --utm-zone, --crs and --survey, not several");
  if (!o.datum.empty() && !gridCrs.empty()) {
    return Usage("--datum and --crs " + gridCrs +
                 " both say what the grid is: give the field's datum with --datum and the zone "
                 "with --utm-zone or --survey");
  }
  std::optional<FieldDatum> datum;
  if (!o.datum.empty()) {
    FieldDatum d;
    if (!ParseFieldDatum(o.datum, d, error)) return Usage(error);
    datum = d;
  }
  if (!(o.tideGapS > 0)) return Usage("--tide-gap takes a number of seconds above 0");
  if (o.ppk.Requested() && o.survey.empty()) {
    return Usage(
        "--base corrects the soundings through the survey data file of the same session: "
        "give it with --survey");
  }

  // The echo file is read as often as the export needs (a summing up, the grid's medians, the
  // writing), never whole: each reading keeps a sounding at a time.
  EchoReader reader(o.input);
  EchoSummary echo;
  Outcome failure;
  {
    std::deque<std::int64_t> recent;
    std::unordered_map<std::int64_t, std::size_t> seen;
    const auto each = [&](const survey::EchoSounding& d) {
      if (!Positioned(d)) {
        ++echo.withoutPosition;
        return;
      }
      ++echo.lines;
      echo.heightIsZ = echo.heightIsZ || std::fabs(d.heightM) > 100000;
      const std::int64_t key = TimeKey(d.timeOfWeekS);
      if (++seen[key] > 1) echo.sharedTimes.insert(key);
      recent.push_back(key);
      if (recent.size() > kSharedWindow) {
        if (--seen[recent.front()] == 0) seen.erase(recent.front());
        recent.pop_front();
      }
    };
    const auto refused = [&](survey::RefusedLine r) {
      ++echo.refused;
      auto& first = echo.firstRefused;
      first.insert(std::upper_bound(first.begin(), first.end(), r,
                                    [](const survey::RefusedLine& a, const survey::RefusedLine& b) {
                                      return a.line < b.line;
                                    }),
                   std::move(r));
      if (first.size() > kRefusedShown) first.pop_back();
    };
    if (!reader.Read(each, refused, echo.header, failure)) return failure;
  }
  Tide tide;
  if (!o.tide.empty()) {
    std::string tideText;
    if (!ReadText(o.tide, kMaxEchoFileBytes, tideText, error)) return Usage(error);
    if (!ParseTide(tideText, tide, error)) return Usage(o.tide + " is no tide record: " + error);
  }

  // The grid of the file, and the week when the header has none.
  std::string grid = gridCrs;
  std::string gridFrom = "--crs";
  // With --base: the survey's fixes as read and as post-processed, to move each sounding by the
  // correction at its time.
  ppk::Correction correction;
  ppk::Result post;
  int week = echo.header.week;
  std::string weekFrom = "the echo file's header";
  platform::FileTime notBefore = 0;
  bool haveNotBefore = false;
  if (!o.notBefore.empty()) {
    if (!survey::ParseIsoUtc(o.notBefore, notBefore)) {
      return Usage("--not-before takes a date as 2024-01-31, not \"" + o.notBefore + "\"");
    }
    haveNotBefore = true;
  }
  int zone = 0;
  bool south = false;
  // The survey as the soundings need it: a few numbers a fix, read as a stream into a
  // temporary file. With --base the fixes as corrected wait in the correction's own files.
  SpooledTrack track;
  survey::Totals read;
  std::optional<std::array<double, 3>> mean;  // WGS 84 latitude, longitude, height
  if (!o.utmZone.empty()) {
    grid = WgsUtmCrs(o.utmZone);
    gridFrom = "--utm-zone " + o.utmZone;
    if (grid.empty()) {
      return Usage("--utm-zone takes a zone number 1 to 60 and S or N, as 23S, not \"" + o.utmZone +
                   "\"");
    }
    zone = std::atoi(o.utmZone.c_str());
    south = o.utmZone.back() == 'S' || o.utmZone.back() == 's';
  } else if (!o.survey.empty()) {
    CommonOptions so = o;
    so.input = o.survey;
    StreamedInput input;
    if (!input.Open(so, error)) return Usage(error);
    // The engine runs first, on readings of its own; the track kept is the fixes as read.
    if (const Outcome c = PostProcess(so, input, correction, post); c.status != 0) return c;
    TrackKeeper sink(track, read);
    input.Read(sink);
    if (!CheckDamage(so, read, error)) return Usage(error);
    if (!track.Finish(error)) return Failed(error);
    if (track.Size() == 0) return Usage(o.survey + " holds no fix to find the UTM zone from");
    std::array<double, 3> m{};
    const auto n = static_cast<double>(track.Size());
    for (std::size_t i = 0; i < track.Size(); ++i) {
      const TrackPoint f = track.At(i);
      m[0] += f.latDeg / n;
      m[1] += f.lonDeg / n;
      m[2] += f.heightM / n;
    }
    mean = m;
    zone = ControlZone(m[1]);
    south = m[0] < 0;
    const std::string z = std::to_string(zone) + (south ? "S" : "N");
    grid = WgsUtmCrs(z);
    gridFrom = "zone " + z + " of " + o.survey;
    if (week == 0) {
      week = track.Front().week;
      weekFrom = o.survey;
    }
    if (!haveNotBefore) {
      // The survey's own dates place the echo file's week.
      notBefore = track.Front().utc - gps::kWeek;
      haveNotBefore = true;
    }
  }
  if (!haveNotBefore) notBefore = survey::DefaultNotBefore();
  // GPS week and UTC of a sounding: the week of the header, one on where the time of week
  // starts over.
  const auto weekOf = [&](const survey::EchoSounding& d) {
    return week != 0 ? week + d.weeksOn : 0;
  };
  const auto utcOf = [&](const survey::EchoSounding& d) {
    return week != 0 ? survey::GpsToUtc(week + d.weeksOn, d.timeOfWeekS, notBefore, 0)
                     : platform::FileTime{0};
  };
  // With the survey: how long after its fix each sounding was placed. Through a GPS outage the
  // control goes on from the last fix by its velocity, and such positions drift without bound.
  // The soundings' times become UTC by the same rule as the fixes': compared directly.
  const bool ages = week != 0 && track.Size() != 0;
  if (!o.tide.empty() && week == 0) {
    return Usage(o.input +
                 " was opened before the first fix (week 0): its soundings have no date to find "
                 "the tide at; --survey gives the week");
  }
  const auto noRefusal = [](survey::RefusedLine) {};
  survey::EchoRecording header;

  // Which grid the numbers are in: checked against the survey's fixes where there is one.
  std::string gridNote;
  if (!o.survey.empty()) {
    EchoGridCheck checking(datum ? &*datum : nullptr);
    while (checking.NeedsReading()) {
      const auto each = [&](const survey::EchoSounding& d) {
        if (Positioned(d)) {
          checking.Add(GridSample{weekOf(d), d.timeOfWeekS, d.northingM, d.eastingM}, track);
        }
      };
      if (!reader.Read(each, noRefusal, header, failure)) return failure;
      checking.EndReading();
    }
    if (track.Failed())
      return Failed("cannot read the survey's track back from its temporary file");
    const GridCheck check = checking.Result();
    const std::string offset = Number(std::hypot(check.eastM, check.northM), 1) + " m (" +
                               Signed(check.eastM) + " m east, " + Signed(check.northM) +
                               " m north) from the WGS 84 track of " + o.survey +
                               " at the same seconds";
    if (check.compared == 0) {
      gridNote = "  note: no sounding falls within 2 s of a fix of " + o.survey +
                 ": the grid could not be checked against the track";
    } else if (datum) {
      const bool same = check.datum && check.datum->Shifted() == datum->Shifted() &&
                        (!datum->Shifted() || check.datum->name == datum->name ||
                         (check.datum->parameters.dx == datum->parameters.dx &&
                          check.datum->parameters.dy == datum->parameters.dy &&
                          check.datum->parameters.dz == datum->parameters.dz));
      if (!same) {
        return Usage("the soundings of " + o.input + " lie " + offset +
                     ", which is not where --datum " + o.datum + " puts them" +
                     (check.wgs84 ? ": they are on WGS 84 (leave out --datum)"
                      : check.datum
                          ? ": they are on " + check.datum->name +
                                " as the field shifted it (--datum " + check.datum->name + ")"
                          : ""));
      }
      gridNote = "checked: the soundings lie " + offset + ", on " + datum->name +
                 "'s grid within " + Number(check.residualM, 2) + " m (median of " +
                 std::to_string(check.compared) + ")";
    } else if (!check.wgs84) {
      if (check.datum) {
        return Usage("the soundings of " + o.input + " lie " + offset +
                     ": the field wrote them on " +
                     FieldCrsName(*check.datum, std::nullopt, false) + " (within " +
                     Number(check.residualM, 2) + " m), not on WGS 84; add --datum " +
                     check.datum->name + " to label them with the field's datum");
      }
      return Usage("the soundings of " + o.input + " lie " + offset +
                   ", which neither WGS 84 nor a datum kvora-host names explains: give the "
                   "field's datum with --datum Dx,Dy,Dz,a,f");
    } else {
      gridNote = "checked: the soundings lie on the WGS 84 grid of the track, within " +
                 Number(check.residualM, 2) + " m (median of " + std::to_string(check.compared) +
                 ")";
    }
  }

  // With --base: each sounding moved by the correction at its time, carried onto the grid the
  // file was written in (after the grid was checked against the fixes as the field had them).
  std::unique_ptr<Coordinates> toGrid;
  const bool moving = post.applied && week != 0;
  if (moving) {
    toGrid = Coordinates::Create(grid, error);
    if (!toGrid) return Usage(error);
  }
  const double gapS = 2.5 * std::max(1, read.survey.intervalS);
  // A sounding as it is written: moved by --base, its UTC time and solution.
  struct Row {
    survey::EchoSounding l;
    platform::FileTime utc = 0;
    FieldValue solution;
  };
  // ppk::ShiftAt on the spooled fixes: the two fixes around the time, each taken as read and
  // as corrected.
  const auto shiftAt = [&](platform::FileTime utc) -> std::optional<ppk::Shift> {
    const std::size_t j =
        FirstNotBefore(track.Size(), [&](std::size_t k) { return track.At(k).utc < utc; });
    if (j == track.Size()) return std::nullopt;
    const TrackPoint pj = track.At(j);
    std::size_t i = j;
    if (pj.utc != utc) {
      if (j == 0) return std::nullopt;
      i = j - 1;
    }
    const TrackPoint pi = track.At(i);
    survey::Fix beforeI, beforeJ;
    for (const auto& [f, p] : {std::pair{&beforeI, &pi}, std::pair{&beforeJ, &pj}}) {
      f->utc = p->utc;
      f->latDeg = p->latDeg;
      f->lonDeg = p->lonDeg;
      f->heightM = p->heightM;
    }
    survey::Fix afterI = beforeI, afterJ = beforeJ;
    const ppk::SolutionClass classI = correction.Apply(afterI, i);
    const ppk::SolutionClass classJ = correction.Apply(afterJ, j);
    return ppk::ShiftBetween(beforeI, afterI, classI, beforeJ, afterJ, classJ, utc, gapS);
  };
  const auto rowOf = [&](const survey::EchoSounding& d) {
    Row r{d, utcOf(d), FieldValue{}};
    if (!moving) return r;
    r.solution = std::string(ppk::ClassName(ppk::SolutionClass::kNone));
    const auto shift = shiftAt(r.utc);
    Xyz at, moved;
    if (!shift || shift->solution == ppk::SolutionClass::kNone ||
        !toGrid->Transform(shift->atLatDeg, shift->atLonDeg, shift->atHeightM, at) ||
        !toGrid->Transform(shift->atLatDeg + shift->dLatDeg, shift->atLonDeg + shift->dLonDeg,
                           shift->atHeightM + shift->dHeightM, moved)) {
      return r;
    }
    r.l.eastingM += moved.x - at.x;
    r.l.northingM += moved.y - at.y;
    r.l.heightM += shift->dHeightM;
    r.solution = std::string(ppk::ClassName(shift->solution));
    return r;
  };

  std::unique_ptr<Coordinates> source;
  if (datum) {
    source = Coordinates::CreateField(*datum, zone, south, error);
    gridFrom = "--datum " + o.datum + ", " + gridFrom;
  } else {
    source = Coordinates::Create(grid, grid, error);
  }
  if (!source) return Usage(error);
  if (source->Geographic()) {
    return Usage("the echo file holds northings and eastings: " + source->Name() +
                 " is no projected CRS");
  }
  // The place of the session in WGS 84, when no survey gave it: the grid's own inverse.
  if (!mean && echo.lines != 0) {
    double e = 0, n = 0;
    const auto count = static_cast<double>(echo.lines);
    const auto each = [&](const survey::EchoSounding& d) {
      if (!Positioned(d)) return;
      const Row r = rowOf(d);
      e += r.l.eastingM / count;
      n += r.l.northingM / count;
    };
    if (!reader.Read(each, noRefusal, header, failure)) return failure;
    std::string ignored;
    if (std::unique_ptr<Coordinates> back =
            Coordinates::Create(source->Definition(), kWgs84Crs, ignored)) {
      Xyz p;
      if (back->Transform(e, n, 0, p)) mean = std::array<double, 3>{p.y, p.x, 0};
    }
  }
  // The output CRS: the grid as it stands, or the session's UTM CRS by the common rule.
  std::unique_ptr<Coordinates> target;
  if (toUtm) {
    if (!mean) return Usage("--crs utm needs the soundings' place: there are none");
    target = Coordinates::Create(source->Definition(), UtmCrsFor((*mean)[0], (*mean)[1]), error);
    if (!target) return Usage(error);
  }
  const Coordinates& labelled = target ? *target : *source;

  // Depths: below the water surface (the sounder's depth below its transducer plus the draft),
  // then with a tide below chart datum.
  const bool chartDatum = !o.tide.empty();
  const double draftM = echo.header.draftM;
  struct Made {
    Row row;
    double x = 0, y = 0, depthM = 0;
    std::optional<double> level;
    bool shared = false;
  };
  // Nothing is written when a sounding cannot be transformed or (with --base) its height is
  // a Z: both are known only from the soundings, so they are read once more for them first.
  std::size_t refusedAt = 0;  // line of a sounding PROJ cannot transform
  const auto make = [&](const Row& r, Made& m, bool& covered) {
    const survey::EchoSounding& l = r.l;
    m.row = r;
    m.depthM = l.depthM + draftM;
    m.level.reset();
    covered = true;
    if (chartDatum) {
      double lv = 0;
      if (!tide.LevelAt(r.utc, o.tideGapS, lv)) {
        covered = false;
        return true;
      }
      m.level = lv;
      m.depthM -= lv;
    }
    m.x = l.eastingM;
    m.y = l.northingM;
    if (target) {
      Xyz t;
      if (!target->Transform(l.eastingM, l.northingM, 0, t)) {
        refusedAt = l.line;
        return false;
      }
      m.x = t.x;
      m.y = t.y;
    }
    m.shared = echo.sharedTimes.count(TimeKey(l.timeOfWeekS)) != 0;
    return true;
  };
  bool heightIsZ = echo.heightIsZ;
  if (target || moving) {
    heightIsZ = false;
    bool ok = true;
    const auto each = [&](const survey::EchoSounding& d) {
      if (!Positioned(d) || !ok) return;
      const Row r = rowOf(d);
      heightIsZ = heightIsZ || std::fabs(r.l.heightM) > 100000;
      Made m;
      bool covered = false;
      ok = make(r, m, covered);
    };
    if (!reader.Read(each, noRefusal, header, failure)) return failure;
    if (!ok) {
      return Failed("PROJ cannot transform the sounding of line " + std::to_string(refusedAt) +
                    " into " + target->Name());
    }
  }

  // The writing: a sounding at a time, from the file to the output.
  std::size_t outsideTide = 0, firstOutsideTide = 0, shared = 0;
  double firstSharedTime = 0;
  std::size_t firstSharedLine = 0;
  std::size_t stale = 0;
  double oldest = 0;
  std::optional<FixTimes> fixTimes;
  if (ages) fixTimes.emplace(track);
  // Each sounding written, with its age since its fix; false with one sentence.
  const auto writeAll = [&](const std::function<bool(const Made&, std::optional<double>)>& emit,
                            std::string& e) {
    outsideTide = firstOutsideTide = shared = stale = 0;
    oldest = 0;
    bool ok = true;
    const auto each = [&](const survey::EchoSounding& d) {
      if (!Positioned(d) || !ok) return;
      const Row r = rowOf(d);
      std::optional<double> age;
      if (ages) {
        if (const auto before = fixTimes->Before(r.utc)) {
          age = static_cast<double>(r.utc - *before) /
                static_cast<double>(1000 * platform::kFileTimePerMillisecond);
          oldest = std::max(oldest, *age);
          if (*age > o.maxFixAgeS) ++stale;
        }
      }
      Made m;
      bool covered = false;
      if (!make(r, m, covered)) {
        e = "PROJ cannot transform the sounding of line " + std::to_string(refusedAt);
        ok = false;
        return;
      }
      if (!covered) {
        if (outsideTide++ == 0) firstOutsideTide = d.line;
        return;
      }
      if (m.shared && shared++ == 0) {
        firstSharedTime = d.timeOfWeekS;
        firstSharedLine = d.line;
      }
      ok = emit(m, age);
    };
    if (!reader.Read(each, noRefusal, header, failure)) {
      e = failure.error;
      return false;
    }
    if (ok && track.Failed()) {
      e = "cannot read the survey's track back from its temporary file";
      ok = false;
    }
    return ok;
  };

  const std::string surfaceText =
      "below the water surface (the sounder's depth below its transducer plus the draft " +
      Number(draftM, 2) + " m)";
  const std::string depthRef =
      chartDatum ? "below chart datum (the sounder's depth below its transducer plus the draft " +
                       Number(draftM, 2) + " m, less the water level above chart datum of " +
                       fs::path(o.tide).filename().string() + ")"
                 : surfaceText;
  const int soundSpeed = echo.header.soundSpeed;
  out << o.input << ": echo file, sound speed " << soundSpeed << " m/s, draft " << Number(draftM, 2)
      << " m, week " << echo.header.week << ", " << echo.lines
      << (echo.lines == 1 ? " sounding" : " soundings") << "\n";

  Outcome w;
  const std::string fileName = fs::path(o.output).filename().string();
  if (format == Format::kXyz) {
    struct XyzContext {
      const decltype(writeAll)* write;
    } const context{&writeAll};
    w = WriteStaged(
        o, fileName, nullptr,
        [](std::string& text, const DrainText& drain, const void* c, std::string& e) {
          char line[1024];  // three numbers of any size
          constexpr std::size_t kPiece = std::size_t{1} << 16;
          return (*static_cast<const XyzContext*>(c)->write)(
              [&](const Made& m, std::optional<double>) {
                const int n =
                    std::snprintf(line, sizeof line, "%.2f %.2f %.2f\n", m.x, m.y, m.depthM);
                text.append(line, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof line} - 1)));
                return text.size() < kPiece || drain(text, e);
              },
              e);
        },
        &context, out);
  } else {
    OutputDataset dataset;
    dataset.driver = Info(format).driver;
    dataset.crs = labelled.Definition();
    dataset.hasZ = true;
    const bool csv = format == Format::kCsv;
    const bool shp = format == Format::kShapefile;
    FieldList fields(format);
    // A DBF field holds a date only and a CSV keeps ISO 8601 text (typed in its .csvt).
    fields.Add("utc", shp || csv ? FieldType::kString : FieldType::kDateTime);
    fields.Add("tow_s", FieldType::kReal);
    fields.Add("easting", FieldType::kReal);
    fields.Add("northing", FieldType::kReal);
    fields.Add("depth_m", FieldType::kReal);
    fields.Add("sounder_m", FieldType::kReal);
    fields.Add("draft_m", FieldType::kReal);
    if (chartDatum) fields.Add("tide_m", FieldType::kReal);
    fields.Add("depth_ref", FieldType::kString);
    fields.Add("shared_time", FieldType::kInteger);
    fields.Add("height", FieldType::kReal);
    fields.Add("sound_speed", FieldType::kInteger);
    fields.Add("line", FieldType::kInteger);
    if (shp) fields.Add("date", FieldType::kDateTime);
    if (post.applied) fields.Add("solution", FieldType::kString);
    if (ages) {
      fields.Add("fix_age_s", FieldType::kReal);
      fields.Add("stale", FieldType::kInteger);
    }
    OutputLayer layer;
    const std::string stem = fs::path(o.output).stem().string();
    layer.name = format == Format::kGeoPackage ? "soundings" : stem;
    layer.type = csv ? GeometryType::kNone : GeometryType::kPoint;
    layer.fields = fields.fields;
    if (shp) layer.options.push_back("ENCODING=UTF-8");
    if (csv) {
      layer.options.push_back("STRING_QUOTING=IF_NEEDED");
      layer.options.push_back("CREATE_CSVT=YES");
    }
    layer.metadata = {{"SOUND_SPEED_M_S", std::to_string(soundSpeed)},
                      {"DRAFT_M", Number(draftM, 2)},
                      {"GPS_WEEK", std::to_string(echo.header.week)},
                      {"Z", "depth in metres, positive down, " + depthRef},
                      {"VERTICAL_REFERENCE", chartDatum ? "chart datum" : "water surface"}};
    if (format == Format::kGeoPackage) {
      layer.options.push_back("DESCRIPTION=kvora soundings from " +
                              fs::path(o.input).filename().string() + "; sound speed " +
                              std::to_string(soundSpeed) + " m/s, draft " + Number(draftM, 2) +
                              " m; Z and depth_m: depth, positive down, " + depthRef);
    }
    dataset.layers.push_back(std::move(layer));
    OutputFeature f;
    dataset.stream = [&](FeatureWriter& writer, std::string& e) {
      return writeAll(
          [&](const Made& m, std::optional<double> age) {
            const survey::EchoSounding& l = m.row.l;
            const std::string time = m.row.utc != 0 ? survey::IsoUtc(m.row.utc) : std::string();
            if (!csv) f.geometry = Geometry{GeometryType::kPoint, {{Xyz{m.x, m.y, m.depthM}}}};
            f.values = {time.empty() ? FieldValue{} : FieldValue(time),
                        l.timeOfWeekS,
                        m.x,
                        m.y,
                        m.depthM,
                        l.depthM,
                        draftM};
            if (chartDatum) f.values.emplace_back(*m.level);
            f.values.emplace_back(depthRef);
            f.values.emplace_back(std::int64_t{m.shared ? 1 : 0});
            if (heightIsZ) {
              f.values.emplace_back(std::monostate{});
            } else {
              f.values.emplace_back(l.heightM);
            }
            f.values.emplace_back(std::int64_t{soundSpeed});
            f.values.emplace_back(static_cast<std::int64_t>(l.line));
            if (shp) {
              if (time.empty()) {
                f.values.emplace_back(std::monostate{});
              } else {
                f.values.emplace_back(time);
              }
            }
            if (post.applied) f.values.push_back(m.row.solution);
            if (ages && age) {
              f.values.emplace_back(*age);
              f.values.emplace_back(std::int64_t{*age > o.maxFixAgeS});
            } else if (ages) {
              f.values.resize(f.values.size() + 2);  // no fix before it
            }
            return writer.Add(0, f, e);
          },
          e);
    };
    w = WriteStaged(o, format == Format::kShapefile ? std::string() : fileName, &dataset, nullptr,
                    nullptr, out, [&](FileStore& files, std::string& e) {
                      return !csv || MarkCsvDateTimes(files, {"utc"}, e);
                    });
  }
  if (w.status != 0) return w;
  out << "grid: " << source->Name() << " ("
      << (source->Definition().rfind("EPSG:", 0) == 0 ? source->Definition()
                                                      : std::string("the field's datum"))
      << ", from " << gridFrom << ")\n";
  if (!gridNote.empty()) out << (gridNote[0] == ' ' ? "" : "  ") << gridNote << "\n";
  if (target) {
    out << CoordinateLine(*target, (*mean)[1], (*mean)[0], "heights: none; Z is the depth (below)")
        << "\n";
  }
  if (mean) {
    if (const std::string d = DatumDifferenceLine(labelled, (*mean)[0], (*mean)[1], (*mean)[2]);
        !d.empty()) {
      out << d << "\n";
    }
  }
  out << "depths: positive down, in metres, " << depthRef << "; the Z of each point"
      << (format == Format::kXyz ? " (the third column)" : " and depth_m") << "\n";
  if (chartDatum) {
    out << "tide: " << tide.samples.size() << " levels above chart datum from " << o.tide
        << ", interpolated in time, not across gaps over " << Number(o.tideGapS, 0) << " s\n";
    if (outsideTide != 0) {
      out << "  refused: " << outsideTide << (outsideTide == 1 ? " sounding" : " soundings")
          << " that the tide does not cover (outside it or in a gap), the first line "
          << firstOutsideTide << "\n";
    }
  }
  if (week == 0) {
    out << "  note: the echo file was opened before the first fix (week 0): times are times of "
           "week only; --survey gives the week\n";
  } else {
    out << "times: UTC from week " << week << " (" << weekFrom << ")\n";
  }
  if (shared != 0) {
    out << "  flagged: " << shared << " soundings share a time with another (shared_time 1; the "
        << "first at " << Number(firstSharedTime, 2) << " s, line " << firstSharedLine
        << "): the control wrote them while its tick was held, so the later ones' positions are "
           "stale\n";
  }
  for (const std::string& l : post.lines) out << l << "\n";
  if (heightIsZ && format != Format::kXyz) {
    out << "  note: the height column holds a SiRF fix's Earth-centred Z, not a height: left "
           "out\n";
  }
  if (echo.withoutPosition != 0) {
    out << "  skipped: " << echo.withoutPosition
        << " lines with no position (before the first fix)\n";
  }
  if (echo.refused != 0) {
    out << "  skipped: " << echo.refused << " unreadable lines, the first line "
        << echo.firstRefused.front().line << " (" << survey::RefusedLines(echo.firstRefused)
        << (echo.refused > kRefusedShown
                ? "; and " + std::to_string(echo.refused - kRefusedShown) + " more"
                : std::string())
        << ")\n";
  }
  if (ages) {
    out << "fix age: " << stale << (stale == 1 ? " sounding" : " soundings") << " placed more than "
        << Number(o.maxFixAgeS, 1) << " s after the fix of " << o.survey << " (stale), the longest "
        << Number(oldest, 1) << " s"
        << (format == Format::kXyz ? "; XYZ has no column for it: CSV, GeoPackage and Shapefile "
                                     "carry fix_age_s and stale"
                                   : "")
        << "\n";
    if (read.survey.hasHeader && !read.survey.continuous) {
      out << "  note: " << o.survey
          << " holds fixes only inside features (not recorded continuously): outside them the "
             "ages count from the last fix recorded\n";
    }
  }
  return Outcome{};
}

}  // namespace kvora::exporting::gis
