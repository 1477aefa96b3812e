// Features: the geometry of each feature from its own fixes, its fields and attributes, laid out
// in layers the way each format holds them.
#include "export/gis/features.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "recording/records.hpp"

namespace kvora::exporting::gis {

namespace {

namespace fs = std::filesystem;
using survey::Fix;

// kPoint and kAction both become point geometry. They stay apart because actions get their own
// layer and count, and the session's antenna height instead of a feature's.
enum class Shape { kPoint, kLine, kArea, kNone, kAction };

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// These words go into the "kind" column and into the notes. The return after the switch serves a
// value outside the enum.
const char* ShapeName(Shape s) {
  switch (s) {
    case Shape::kPoint:
      return "point";
    case Shape::kLine:
      return "line";
    case Shape::kArea:
      return "area";
    case Shape::kNone:
      return "no position";
    case Shape::kAction:
      return "action";
  }
  return "";
}

// Mean of a run of fixes, and their spread in metres on the ground.
struct Spread {
  double latDeg = 0, lonDeg = 0, heightM = 0;
  // Empty for fewer than two fixes, so the column is null rather than a zero that would read as
  // perfect agreement.
  std::optional<double> sdHorizontalM, sdVerticalM;
  // Largest distance of a fix from the mean. RunFeatures compares it with --together to tell a
  // point from a line.
  double farthestM = 0;
};

// Two passes: the mean first, then each fix's offset from it. `first` indexes the vector given, so
// a caller holding part of the survey must first turn a survey index into a local one. A count of
// 0 returns zeros with both deviations empty.
Spread SpreadOf(const std::vector<Fix>& fixes, std::size_t first, std::size_t count) {
  Spread s;
  if (count == 0) return s;
  for (std::size_t i = first; i < first + count; ++i) {
    s.latDeg += fixes[i].latDeg;
    s.lonDeg += fixes[i].lonDeg;
    s.heightM += fixes[i].heightM;
  }
  s.latDeg /= static_cast<double>(count);
  s.lonDeg /= static_cast<double>(count);
  s.heightM /= static_cast<double>(count);
  // Radii of curvature of WGS 84 at the mean latitude turn degrees into metres.
  const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double sinLat = std::sin(s.latDeg * kDegToRad);
  const double w = std::sqrt(1 - e2 * sinLat * sinLat);
  // Metres per radian northward; `parallel` is the same eastward. At the equator w is 1 and the
  // meridian radius is about 6335439 m, some 110574 m a degree. At 60° the parallel radius is
  // about 3197 km, some 55.8 km a degree of longitude.
  const double meridian = a * (1 - e2) / (w * w * w);
  const double parallel = a / w * std::cos(s.latDeg * kDegToRad);
  double sumH = 0, sumV = 0;
  for (std::size_t i = first; i < first + count; ++i) {
    const double dn = (fixes[i].latDeg - s.latDeg) * kDegToRad * meridian;
    const double de = (fixes[i].lonDeg - s.lonDeg) * kDegToRad * parallel;
    const double dh = fixes[i].heightM - s.heightM;
    sumH += dn * dn + de * de;
    sumV += dh * dh;
    s.farthestM = std::max(s.farthestM, std::sqrt(dn * dn + de * de));
  }
  // One mean was taken from the data, hence count - 1, which would divide by zero for a single
  // fix. Two fixes 3 m apart lie 1.5 m from their mean: sumH is 4.5, the deviation 2.12 m and
  // farthestM 1.5 m.
  if (count > 1) {
    s.sdHorizontalM = std::sqrt(sumH / static_cast<double>(count - 1));
    s.sdVerticalM = std::sqrt(sumV / static_cast<double>(count - 1));
  }
  return s;
}

// One row of the output before it is laid out.
struct Item {
  Shape shape = Shape::kNone;
  std::string name;
  int counter = 0;
  // For an action this is the action's own code.
  int startCode = 0;
  // Empty when the feature's record holds 0, and for actions.
  std::optional<int> endCode;
  std::optional<double> antennaM;
  std::string startUtc, endUtc;
  std::size_t fixes = 0;
  Spread spread;
  std::optional<ppk::Occupation> occupation;  // post-processed
  // Geometry of a point or action, place of the DXF text, and the coordinate columns of a CSV row
  // even when the row is a line or an area.
  Xyz mean;                                   // transformed
  std::vector<Xyz> path;                      // transformed, the fixes in order (lines and areas)
  std::optional<double> geoidM;               // the geoid above the ellipsoid at the mean (GPX)
  // An attribute met more than once on a feature has its values joined under the one name.
  std::map<std::string, std::string> attributes;  // by attribute name
  std::size_t offset = 0;
};

// Each character of the list becomes an underscore before the folding, so "Pier:3/4" turns into
// "Pier_3_4". Names that differ in nothing but such characters end on the same layer, and an empty
// result falls back to "kvora".
std::string DxfLayerName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    out.push_back(std::string_view("<>/\\\":;?*|=,`").find(c) != std::string_view::npos ? '_' : c);
  }
  // Layer names are kept in the drawing's code page: ASCII is safe in every CAD program.
  out = AsciiFold(out);
  return out.empty() ? "kvora" : out;
}

// Builds an OGR style string, where the text stands between double quotes. A quote or backslash in
// a name must be escaped, or it would end the text early: Buoy "A" is written as Buoy \"A\". The
// size is in ground units.
std::string LabelStyle(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "LABEL(f:\"Arial\",s:1g,t:\"" + escaped + "\")";
}

// Whether the fixes of an area make a valid polygon: at least three distinct corners, an area
// that is not nil, and no two edges crossing or touching except neighbours at their shared
// corner. Worked in metres on the plane of the first fix. Empty when valid, else why not.
std::string AreaProblem(const std::vector<Fix>& fixes, std::size_t first, std::size_t count) {
  struct P {
    double e, n;
  };
  std::vector<P> ring;
  // Reads the first fix straight away, so count must be at least 1; makeItem calls with three or
  // more.
  const double lat0 = fixes[first].latDeg * kDegToRad;
  for (std::size_t i = first; i < first + count; ++i) {
    // One cosine, taken at the first fix, scales every longitude. Straight edges in degrees
    // therefore stay straight on this plane, and the crossing tests hold for the written outline.
    const P p{(fixes[i].lonDeg - fixes[first].lonDeg) * kDegToRad * 6378137.0 * std::cos(lat0),
              (fixes[i].latDeg - fixes[first].latDeg) * kDegToRad * 6378137.0};
    // Repeated fixes (the antenna held still) are one corner.
    if (ring.empty() || std::hypot(p.e - ring.back().e, p.n - ring.back().n) > 1e-3) {
      ring.push_back(p);
    }
  }
  // The ring is closed by index arithmetic, so a surveyor's return to the start must not stay as a
  // corner of its own: it would add an edge of no length. It loops because several last fixes may
  // lie within a millimetre of the start.
  while (ring.size() > 1 &&
         std::hypot(ring.front().e - ring.back().e, ring.front().n - ring.back().n) <= 1e-3) {
    ring.pop_back();
  }
  // Counted after merging: five fixes taken at two places are two corners and stop here.
  if (ring.size() < 3) return "fewer than three distinct corners";
  // Twice the signed area of the triangle o, a, b: positive with b to the left of the line from o
  // to a, zero with all three on one line. For (0,0), (1,0), (0,1) it gives 1.
  const auto cross = [](const P& o, const P& a, const P& b) {
    return (a.e - o.e) * (b.n - o.n) - (a.n - o.n) * (b.e - o.e);
  };
  // A test of the bounding box alone. It means "on the edge" just where cross has already given
  // zero for the same three points.
  const auto within = [](const P& a, const P& b, const P& p) {
    return std::min(a.e, b.e) - 1e-9 <= p.e && p.e <= std::max(a.e, b.e) + 1e-9 &&
           std::min(a.n, b.n) - 1e-9 <= p.n && p.n <= std::max(a.n, b.n) + 1e-9;
  };
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // The second condition is the wrap from the last edge to the first. In a triangle every pair
      // is skipped, so its area alone decides.
      if (j == i + 1 || (i == 0 && j == n - 1)) continue;  // neighbours share a corner
      const P &a = ring[i], &b = ring[(i + 1) % n], &c = ring[j], &d = ring[(j + 1) % n];
      // d1 and d2 tell on which side of edge c-d the ends of a-b lie; d3 and d4 do the same for c
      // and d against a-b.
      const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c),
                   d4 = cross(a, b, d);
      // A true crossing has each edge's ends on opposite sides of the other. Corners (0,0), (2,2),
      // (2,0), (0,2) give 4, -4, -4, 4 for edges 1-2 and 3-4, so they cross.
      const bool proper = ((d1 > 0) != (d2 > 0)) && ((d3 > 0) != (d4 > 0)) && d1 != 0 && d2 != 0 &&
                          d3 != 0 && d4 != 0;
      // A zero means an end lies on the other edge's line; within then tells whether it lies on
      // the edge itself or beyond it.
      const bool touching = (d1 == 0 && within(c, d, a)) || (d2 == 0 && within(c, d, b)) ||
                            (d3 == 0 && within(a, b, c)) || (d4 == 0 && within(a, b, d));
      if (proper || touching) {
        // Corners are numbered from 1 in the ring after repeated fixes were merged, so they can
        // differ from the fix numbers of the feature.
        return "its edges cross (corners " + std::to_string(i + 1) + "-" +
               std::to_string((i + 1) % n + 1) + " and " + std::to_string(j + 1) + "-" +
               std::to_string((j + 1) % n + 1) + ")";
      }
    }
  }
  // Crossings first: a figure of eight has edges that cross and no net area.
  double twiceArea = 0;
  // The shoelace sum over all edges, the last one back to the first corner. A square of 1 m gives
  // 2 or -2 by its direction, hence the fabs below: both windings are accepted. The limit is 0.01
  // square metres.
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const P& a = ring[i];
    const P& b = ring[(i + 1) % ring.size()];
    twiceArea += a.e * b.n - b.e * a.n;
  }
  if (std::fabs(twiceArea) / 2 < 0.01) return "no area (its corners lie on one line)";
  return "";
}

// Two decimals for the report and height_ref: 1.8 gives "1.80".
std::string MetresText(double m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", m);
  return buf;
}

}  // namespace

// Checks the options, reads the input once to settle each feature's geometry and the attribute
// names, then picks the CRS, columns and layers. The rows are written by further readings, run
// through dataset.stream, and the report follows. The lambdas share this function's locals by
// reference, so coords, heights, emit and writer must be set before the reading that uses them.
Outcome RunFeatures(const FeaturesOptions& o, std::ostream& out) {
  std::string error;
  Format format{};
  if (!CheckOutput(o, error)) return Usage(error);
  if (!ChooseFormat(o, FeatureFormats(), format, error)) return Usage(error);

  // Start code to geometry. A later --geometry for the same code replaces the earlier one; codes
  // not named here are judged by their spread.
  std::map<int, Shape> chosen;
  for (const std::string& g : o.geometry) {
    // "9=area" splits into the code 9 and the shape area. Without an equals sign the shape is
    // empty and the last branch refuses it.
    const std::size_t eq = g.find('=');
    const std::string code = g.substr(0, eq);
    const std::string shape = eq == std::string::npos ? "" : g.substr(eq + 1);
    int c = 0;
    char tail = 0;
    // %c catches anything after the number: "5" converts one item, "5x" two and an empty code
    // none, and one item alone is accepted.
    if (std::sscanf(code.c_str(), "%d%c", &c, &tail) != 1 || !recording::IsFeatureStart(c)) {
      return Usage("--geometry " + g + ": the code is a start code, 5, 9 or 17");
    }
    if (shape == "point") {
      chosen[c] = Shape::kPoint;
    } else if (shape == "line") {
      chosen[c] = Shape::kLine;
    } else if (shape == "area") {
      chosen[c] = Shape::kArea;
    } else {
      return Usage("--geometry " + g + ": the geometry is point, line or area");
    }
  }
  // Written as a negation so that NaN is refused too.
  if (!(o.togetherM >= 0)) return Usage("--together takes a distance of 0 metres or more");

  // The file is read as a stream: once to sum up (the mean position chooses the CRS), once to
  // make the items, keeping only the fixes of the features under way. With --base
  // post-processing reads it first (its own readings), and every reading then hands on the
  // fixes corrected.
  StreamedInput input;
  if (!input.Open(o, error)) return Usage(error);
  ppk::Correction correction;
  ppk::Result corrected;
  // Handed to PostProcess, and called after the first reading when no post-processing was asked
  // for.
  const auto surveyFile = [&o](const survey::Totals& t, std::string& e) {
    if (t.survey.kind != survey::InputKind::kSurveyDataFile) {
      e = o.input + " is a " + survey::InputKindName(t.survey.kind) +
          ", which holds no feature records; kvora-export track reads its fixes";
      return false;
    }
    return true;
  };
  if (const Outcome c = PostProcess(o, input, correction, corrected, surveyFile); c.status != 0) {
    return c;
  }
  // Every reading gets the same correction, so the geometry chosen in the first reading and the
  // coordinates written later rest on the same fixes.
  const auto read = [&](survey::SurveySink& sink) {
    input.Read(sink, corrected.applied ? &correction : nullptr);
  };
  // Both readings make the items the same way: the first keeps only what the layers and their
  // columns need (each feature's geometry kind, the attribute names, the late attributes); the
  // second writes each item as its feature ends, so no reading holds them all.
  std::unique_ptr<Coordinates> coords;
  Heights heights;
  // Geometry heights are of the mark: the antenna height (the feature's pole, or for other
  // actions the session's) is taken off each fix before it is transformed.
  const auto place = [&](double latDeg, double lonDeg, double antennaHeightM, double heightM,
                         Xyz& out) {
    if (!coords->Transform(latDeg, lonDeg, heightM - antennaHeightM, out)) return false;
    // Replaces the transformed height with one on the chosen surface; where Height gives none, Z
    // becomes 0 rather than a height above some other surface.
    if (!heights.Height(latDeg, lonDeg, out.z, out.z)) out.z = 0;
    return true;
  };

  // Switches makeItem and onLate between collecting and writing.
  bool shaping = true;                            // the first reading
  // Sets the order in which layers are made, and lets emit notice a shape that the first reading
  // did not meet.
  std::vector<Shape> shapesMet;                   // in the order the items meet them
  std::vector<std::vector<std::string>> namesOf;  // of each feature's attributes, in order
  // A late attribute comes after its feature has ended, when the writing reading has already
  // emitted the row. The first reading gathers them so that makeItem can add them in time.
  std::map<std::size_t, std::vector<survey::Attribute>> lateOf;  // by feature index
  // Filled while shaping alone, as is reshaped, so the several readings of a GPX file do not
  // repeat a note.
  std::vector<std::string> noFixes;  // notes on the features without fixes
  std::vector<std::string> reshaped;
  // Empty while all goes well. Once set, no further item is made, though the reading under way
  // runs on to its end.
  std::string failure;
  // Writes an item as it is made (the second reading).
  std::function<bool(const Item&)> emit;
  // The fixes of the features under way: from index keptFrom on.
  std::vector<Fix> kept;
  // kept[k] is fix number keptFrom + k of the survey.
  std::size_t keptFrom = 0;
  // The front belongs to the feature that ends next: onFeature pops one entry per end, so features
  // must end in the order they started.
  std::deque<std::size_t> underWay;  // first fixes of the features started, not yet handed on
  // "mud" followed by "sand" gives "mud; sand". An empty earlier value is replaced without a
  // separator.
  const auto addAttribute = [](Item& it, const survey::Attribute& a) {
    std::string& v = it.attributes[a.name];
    v = v.empty() ? a.value : v + "; " + a.value;
  };
  const auto meet = [&](Shape shape) {
    if (std::find(shapesMet.begin(), shapesMet.end(), shape) == shapesMet.end()) {
      shapesMet.push_back(shape);
    }
  };
  // Turns a finished feature into an Item while its fixes are still in kept. While shaping it
  // stops once the geometry kind and names are noted; later it transforms the positions and passes
  // the row to emit. False means failure has been set.
  const auto makeItem = [&](const survey::Feature& f, std::size_t index) -> bool {
    const std::vector<Fix>& fixes = kept;
    // From a survey index to a place in kept: fix 120 with keptFrom 100 is kept[20]. For a feature
    // without fixes the difference may mean nothing, and nothing below indexes with it.
    const std::size_t firstFix = f.firstFix - keptFrom;
    Item it;
    it.name = f.name;
    it.counter = f.counter;
    it.startCode = f.startCode;
    if (f.endCode != 0) it.endCode = f.endCode;
    it.antennaM = f.antennaHeightM;
    it.fixes = f.fixCount;
    it.offset = f.startOffset;
    it.spread = SpreadOf(fixes, firstFix, f.fixCount);
    if (corrected.applied) {
      // A point is the mean of its occupation's epochs of the best class, not of them all.
      it.occupation = corrected.occupations[index];
      // The position, farthest distance and deviations change together. The horizontal deviation
      // is cleared first, so that the one from the fixes cannot stand beside a post-processed
      // position; 0.03 m east and 0.04 m north give 0.05 m.
      if (it.occupation) {
        const ppk::Occupation& p = *it.occupation;
        it.spread.latDeg = p.latDeg;
        it.spread.lonDeg = p.lonDeg;
        it.spread.heightM = p.heightM;
        it.spread.farthestM = p.farthestM;
        it.spread.sdHorizontalM.reset();
        it.spread.sdVerticalM = p.sdUpM;
        if (p.sdEastM && p.sdNorthM) it.spread.sdHorizontalM = std::hypot(*p.sdEastM, *p.sdNorthM);
      }
    }
    if (f.fixCount > 0) {
      it.startUtc = survey::IsoUtc(fixes[firstFix].utc);
      it.endUtc = survey::IsoUtc(fixes[firstFix + f.fixCount - 1].utc);
    }
    Shape shape = Shape::kNone;
    if (f.fixCount > 0) {
      const auto c = chosen.find(f.startCode);
      if (c != chosen.end()) {
        shape = c->second;
      } else {
        // Distance from the mean, not between fixes: two fixes 4 m apart are each 2 m from it and
        // make a point when --together is 2. A single fix has distance 0 and is a point at any
        // setting.
        shape = it.spread.farthestM <= o.togetherM ? Shape::kPoint : Shape::kLine;
      }
      const Shape wanted = shape;
      // The order matters: an area with one fix becomes a line here and a point on the next line.
      if (shape == Shape::kArea && f.fixCount < 3) shape = Shape::kLine;
      if (shape == Shape::kLine && f.fixCount < 2) shape = Shape::kPoint;
      std::string note;
      if (shape == Shape::kArea) {
        if (const std::string why = AreaProblem(fixes, firstFix, f.fixCount); !why.empty()) {
          shape = Shape::kLine;
          note = "feature " + std::to_string(f.counter) + " \"" + f.name +
                 "\" is no valid area: " + why + "; written as a line";
        }
      }
      // Covers a line turned into a point. The branch after it covers an area with fewer than
      // three fixes and is apart for the word "an"; an area refused by AreaProblem has its note
      // already and enters neither.
      if (shape != wanted && wanted != Shape::kArea) {
        note = "feature " + std::to_string(f.counter) + " \"" + f.name + "\" has " +
               std::to_string(f.fixCount) + (f.fixCount == 1 ? " fix" : " fixes") +
               ": written as a " + ShapeName(shape) + ", not a " + ShapeName(wanted);
      } else if (shape != wanted && f.fixCount < 3) {
        note = "feature " + std::to_string(f.counter) + " \"" + f.name + "\" has " +
               std::to_string(f.fixCount) + (f.fixCount == 1 ? " fix" : " fixes") +
               ": written as a " + ShapeName(shape) + ", not an " + ShapeName(wanted);
      }
      if (shaping && !note.empty()) reshaped.push_back(std::move(note));
    }
    it.shape = shape;
    if (shaping) {
      meet(shape);
      if (shape == Shape::kNone) {
        noFixes.push_back("feature " + std::to_string(f.counter) + " \"" + f.name +
                          "\" has no fixes");
      }
      // An entry is added even for a feature without attributes, so that onLate can find a
      // feature's entry by its index.
      namesOf.emplace_back();
      for (const survey::Attribute& a : f.attributes) namesOf.back().push_back(a.name);
      return true;
    }
    if (shape != Shape::kNone) {
      if (!place(it.spread.latDeg, it.spread.lonDeg, f.antennaHeightM, it.spread.heightM,
                 it.mean)) {
        failure = "cannot transform the position of feature " + std::to_string(f.counter) +
                  " into " + coords->Name();
        return false;
      }
      // The geoid height is recorded beside the mean, for GPX's geoidheight. Where Height returns
      // false it stays empty and the field is null.
      double n = 0;
      if (heights.geoid && heights.Height(it.spread.latDeg, it.spread.lonDeg, 0, n, &n)) {
        it.geoidM = n;
      }
      if (shape == Shape::kLine || shape == Shape::kArea) {
        // Every fix becomes a vertex, repeated ones too; the merging in AreaProblem serves its
        // test alone.
        for (std::size_t i = firstFix; i < firstFix + f.fixCount; ++i) {
          Xyz p;
          if (!place(fixes[i].latDeg, fixes[i].lonDeg, f.antennaHeightM, fixes[i].heightM, p)) {
            failure = "cannot transform a fix of feature " + std::to_string(f.counter) + " into " +
                      coords->Name();
            return false;
          }
          it.path.push_back(p);
        }
      }
    }
    // The feature's own values come before the late ones when both share a name.
    for (const survey::Attribute& a : f.attributes) addAttribute(it, a);
    if (const auto late = lateOf.find(index); late != lateOf.end()) {
      for (const survey::Attribute& a : late->second) addAttribute(it, a);
    }
    return emit(it);
  };

  // Other actions take the position of their fix: the latest one handed on (the first one, for
  // actions before it).
  struct Placed {
    survey::Action action;
    Fix fix;
  };
  std::vector<Placed> actions;
  // Outlives the features: an action between two features takes the last fix before it, wherever
  // that fell.
  std::optional<Fix> lastFix;
  std::size_t actionsWithoutFix = 0;
  // Copies the members this export uses and leaves the rest at their defaults, since a long line
  // holds many fixes in memory.
  const auto slim = [](const Fix& f) {
    Fix k;
    k.utc = f.utc;
    k.latDeg = f.latDeg;
    k.lonDeg = f.lonDeg;
    k.heightM = f.heightM;
    return k;
  };
  // Passes the reader's calls to functions, so that both readings can share one set of lambdas
  // while each keeps a summary of its own.
  struct Items final : survey::SummarySink {
    std::function<void(const Fix&, std::size_t)> onFix;
    std::function<void(std::size_t, std::size_t)> onStart;
    std::function<void(const survey::Feature&, std::size_t)> onFeature;
    std::function<void(const survey::Attribute&, std::size_t)> onLate;
    std::function<void(const survey::Action&)> onAction;
    void OnFix(const Fix& f, std::size_t i) override {
      // The base call keeps the summary's counts and sums; the mean position and the report's
      // input line need them.
      SummarySink::OnFix(f, i);
      onFix(f, i);
    }
    void OnFeatureStart(const survey::Feature& f, std::size_t i) override {
      onStart(i, f.firstFix);
    }
    void OnFeature(const survey::Feature& f, std::size_t i) override { onFeature(f, i); }
    void OnLateAttribute(const survey::Attribute& a, std::size_t i) override { onLate(a, i); }
    void OnAction(const survey::Action& a) override { onAction(a); }
  } first;
  std::vector<survey::Action> waiting;  // before the first fix
  first.onFix = [&](const Fix& f, std::size_t i) {
    // Fixes outside any feature are not stored, so memory grows with the features under way and
    // not with the survey.
    if (!underWay.empty()) {
      // Fixes passed over between features leave a gap in the numbering, so an empty buffer starts
      // afresh: after 100 fixes outside any feature, keptFrom becomes 100.
      if (kept.empty()) keptFrom = i;
      kept.push_back(slim(f));
    }
    lastFix = slim(f);
    // Actions recorded before any fix take this first one.
    for (const survey::Action& a : waiting) actions.push_back(Placed{a, *lastFix});
    waiting.clear();
  };
  first.onStart = [&](std::size_t, std::size_t firstFix) { underWay.push_back(firstFix); };
  first.onFeature = [&](const survey::Feature& f, std::size_t index) {
    // The item must be made before the pop and the erase below, which discard the fixes it reads.
    // The pop runs after a failure too, keeping the queue in step.
    if (failure.empty()) makeItem(f, index);
    underWay.pop_front();
    // Fixes no feature under way needs go.
    const std::size_t keep = underWay.empty() ? keptFrom + kept.size() : underWay.front();
    if (keep > keptFrom) {
      // The next feature may start at a fix that has not arrived yet, beyond the end of kept.
      const std::size_t drop = std::min(keep - keptFrom, kept.size());
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
      keptFrom += drop;
    }
  };
  first.onLate = [&](const survey::Attribute& a, std::size_t index) {
    // lateOf outlives the first reading; adding to it again would double the values in the output.
    if (!shaping) return;
    lateOf[index].push_back(a);
    if (index < namesOf.size()) namesOf[index].push_back(a.name);
  };
  first.onAction = [&](const survey::Action& a) {
    if (!a.fix) {
      ++actionsWithoutFix;
    } else if (lastFix) {
      actions.push_back(Placed{a, *lastFix});
    } else {
      waiting.push_back(a);
    }
  };
  read(first);
  const survey::Summary& sum = first.summary;
  const survey::Totals& totals = sum.totals;
  const survey::Survey& s = totals.survey;
  // With post-processing, surveyFile was handed to PostProcess. Otherwise this reading was the
  // first look at the input, and damage or a wrong kind of file must stop the run before anything
  // is written.
  if (!o.ppk.Requested() && !(CheckDamage(o, totals, error) && surveyFile(totals, error))) {
    return Usage(error);
  }
  // Met after all the features, so the actions' layer is made last.
  if (!actions.empty()) meet(Shape::kAction);
  // The union of the names in the order features first use them, which is also the order of their
  // columns.
  std::vector<std::string> attributeNames;
  for (const std::vector<std::string>& names : namesOf) {
    for (const std::string& n : names) {
      if (std::find(attributeNames.begin(), attributeNames.end(), n) == attributeNames.end()) {
        attributeNames.push_back(n);
      }
    }
  }
  namesOf = {};
  // Each later reading starts afresh.
  const auto restart = [&]() {
    // What the first reading settled, such as shapesMet and lateOf, is left alone; the state that
    // follows the fixes must go, or actions would be written twice and fix numbers would not match
    // kept.
    actions.clear();
    lastFix.reset();
    waiting.clear();
    actionsWithoutFix = 0;
    kept.clear();
    keptFrom = 0;
    underWay.clear();
  };
  shaping = false;
  Items second;
  second.onFix = first.onFix;
  second.onStart = first.onStart;
  second.onFeature = first.onFeature;
  second.onLate = first.onLate;
  second.onAction = first.onAction;

  Spread all;
  // Without fixes the mean stays at latitude 0, longitude 0, and the CRS is chosen for that place.
  if (sum.fixes != 0) {
    all.latDeg = sum.latSum / static_cast<double>(sum.fixes);
    all.lonDeg = sum.lonSum / static_cast<double>(sum.fixes);
    all.heightM = sum.heightSum / static_cast<double>(sum.fixes);
  }
  coords = ChooseCrs(o, format, all.latDeg, all.lonDeg, error);
  if (!coords) return Usage(error);
  heights = HeightsFor(format, *coords);

  // The columns: the fixed ones, then one per attribute name.
  const bool gpx = format == Format::kGpx;
  const bool csv = format == Format::kCsv;
  const bool dxf = format == Format::kDxf;
  const bool kml = format == Format::kKml;
  const bool shp = format == Format::kShapefile;
  // Real date-times where the format has them; a DBF field holds a date only, so a shapefile
  // keeps the UTC text beside its dates; a CSV keeps ISO 8601 text, typed in its .csvt.
  const FieldType timeType = shp || csv ? FieldType::kString : FieldType::kDateTime;
  FieldList columns(format);
  auto add = [&](const char* name, FieldType type) { columns.Add(name, type); };
  if (dxf) {
    add("Layer", FieldType::kString);
  } else {
    // The order of these calls is the order of the values emit fills in by position. A column
    // added, moved or made conditional here needs the same change there.
    add("name", FieldType::kString);
    add("kind", FieldType::kString);
    add("counter", FieldType::kInteger);
    add("start_code", FieldType::kInteger);
    add("end_code", FieldType::kInteger);
    add("antenna_m", FieldType::kReal);
    add("start_utc", timeType);
    add("end_utc", timeType);
    add("fixes", FieldType::kInteger);
    add("sd_h_m", FieldType::kReal);
    add("sd_v_m", FieldType::kReal);
    add("height_ref", FieldType::kString);
    if (shp) {
      add("start_date", FieldType::kDateTime);
      add("end_date", FieldType::kDateTime);
    }
    if (gpx) {
      // These are GPX's own element names, which the driver writes as elements of the waypoint or
      // route.
      add("time", FieldType::kDateTime);
      add("ele", FieldType::kReal);
      add("geoidheight", FieldType::kReal);
    }
    // The KML elements of time and height: a point's moment, a line's or area's span.
    if (kml) AddKmlTimeFields(columns);
    if (csv) {
      add(coords->Geographic() ? "longitude" : "easting", FieldType::kReal);
      add(coords->Geographic() ? "latitude" : "northing", FieldType::kReal);
      add("height", FieldType::kReal);
    }
  }
  if (!dxf && corrected.applied) {
    for (const ppk::Column& c : ppk::OccupationColumns()) add(c.name, TypeOf(c.type));
  }
  // Attribute values start at this index in each row.
  const std::size_t fixedColumns = columns.fields.size();
  std::vector<std::string> attributeColumns;
  if (!dxf) {
    for (const std::string& a : attributeNames) {
      attributeColumns.push_back(columns.Add(a, FieldType::kString));
    }
  }
  const std::string heightRef =
      heights.Available()
          ? "of the marks (each feature's antenna height taken off), above " + heights.surface
          : "none (no geoid grid)";
  // height_ref of each feature: what its Z is, the antenna height taken off.
  const auto heightOf = [&](const Item& it) -> std::string {
    // Says why there is no height, so a Z of 0 or a 2D geometry is not taken for a measured one.
    if (!heights.Available()) return "none: " + heights.missing;
    // The optional is read unchecked for actions because writeLayer sets antennaM for each of
    // them.
    const std::string less = it.shape == Shape::kAction
                                 ? "the session's antenna height " + MetresText(*it.antennaM)
                                 : "the antenna height " + MetresText(it.antennaM.value_or(0));
    return "mark (antenna less " + less + " m), above " + heights.surface;
  };

  // The layers, as the format holds them.
  const std::string stem = fs::path(o.output).stem().string();
  std::vector<OutputLayer> layers;
  // Finds the layer for a shape or makes it, and returns null when the format has no place for it.
  // The pointer goes into a vector that the next new layer may move, so callers take the name and
  // do not keep the pointer.
  auto layerFor = [&](Shape shape) -> OutputLayer* {
    std::string name;
    GeometryType type = GeometryType::kAny;
    if (gpx) {
      if (shape == Shape::kNone) return nullptr;
      const bool point = shape == Shape::kPoint || shape == Shape::kAction;
      name = point ? "waypoints" : "routes";
      type = point ? GeometryType::kPoint : GeometryType::kLineString;
    } else if (!Info(format).manyLayers) {
      // A format with a single layer takes every shape in it, hence the geometry type kAny.
      if (shape == Shape::kNone && !Info(format).noGeometry) return nullptr;
      name = dxf ? "entities" : stem;
    } else {
      switch (shape) {
        case Shape::kPoint:
          name = "points";
          type = GeometryType::kPoint;
          break;
        case Shape::kLine:
          name = "lines";
          type = GeometryType::kLineString;
          break;
        case Shape::kArea:
          name = "areas";
          type = GeometryType::kPolygon;
          break;
        case Shape::kNone:
          name = "no_position";
          type = GeometryType::kNone;
          break;
        case Shape::kAction:
          name = "actions";
          type = GeometryType::kPoint;
          break;
      }
      // Each layer of a shapefile is a set of files, so the output's name goes in front:
      // "harbour.shp" gives "harbour_points" and "harbour_lines".
      if (format == Format::kShapefile) name = stem + "_" + name;
    }
    // Several shapes can share a layer: in GPX points and actions are both waypoints, lines and
    // areas both routes.
    for (OutputLayer& l : layers) {
      if (l.name == name) return &l;
    }
    OutputLayer l;
    l.name = name;
    l.type = type;
    l.fields = columns.fields;
    if (format == Format::kShapefile) l.options.push_back("ENCODING=UTF-8");
    if (csv) {
      l.options.push_back("GEOMETRY=AS_WKT");
      // Text is quoted where it needs to be, and the .csvt asked for next is the one
      // MarkCsvDateTimes works on after the writing.
      l.options.push_back("STRING_QUOTING=IF_NEEDED");
      l.options.push_back("CREATE_CSVT=YES");
    }
    if (format == Format::kGeoPackage) {
      l.options.push_back("DESCRIPTION=kvora features from " +
                          fs::path(o.input).filename().string() + "; heights " + heightRef);
    }
    layers.push_back(std::move(l));
    return &layers.back();
  };

  // The layers in the order the items meet them.
  std::map<Shape, std::string> layerNames;
  // Names are kept here rather than indices, because the partition below may still reorder the
  // layers.
  for (const Shape shape : shapesMet) {
    if (const OutputLayer* l = layerFor(shape)) layerNames[shape] = l->name;
  }
  // GPX takes no waypoint after a route, whichever the survey met first.
  if (gpx) {
    // Stable, so the order within each group is kept.
    std::stable_partition(layers.begin(), layers.end(),
                          [](const OutputLayer& l) { return l.name == "waypoints"; });
  }
  // A survey without features still gives a file that opens: its first layer, empty.
  if (layers.empty()) layerFor(Shape::kPoint);
  std::map<Shape, std::size_t> layerOf;
  // Indices are taken once the order is final, and before a lone shapefile layer is renamed, since
  // the match is by name.
  for (const auto& [shape, name] : layerNames) {
    for (std::size_t k = 0; k < layers.size(); ++k) {
      if (layers[k].name == name) layerOf[shape] = k;
    }
  }
  // One shapefile takes the name asked for; several are told apart by their layer.
  if (format == Format::kShapefile && layers.size() == 1) layers[0].name = stem;

  std::map<Shape, std::size_t> written;
  std::size_t notWritten = 0;
  // Set by stream before its first reading; emit uses it from then on.
  FeatureWriter* writer = nullptr;
  std::optional<std::size_t> onlyLayer;  // GPX: one layer a reading
  // Writes one item as a row of its layer. True also stands for a row left out on purpose; false
  // means failure is set.
  emit = [&](const Item& it) -> bool {
    const auto at = layerOf.find(it.shape);
    if (at == layerOf.end()) {
      // No layer has two causes: a shape the first reading did not meet, which means the input
      // changed in between, or a known shape this format cannot hold, which is counted and passed
      // over.
      if (std::find(shapesMet.begin(), shapesMet.end(), it.shape) == shapesMet.end()) {
        failure = o.input + " changed while it was read: it now holds a " + ShapeName(it.shape) +
                  " its first reading did not";
        return false;
      }
      // In GPX each layer's reading meets the same item again, so it is counted in the first of
      // them alone.
      if (!onlyLayer || *onlyLayer == 0) ++notWritten;
      return true;
    }
    const std::size_t layer = at->second;
    if (onlyLayer && layer != *onlyLayer) return true;
    OutputFeature f;
    switch (it.shape) {
      case Shape::kPoint:
      case Shape::kAction:
        f.geometry = Geometry{GeometryType::kPoint, {{it.mean}}};
        break;
      case Shape::kLine:
        f.geometry = Geometry{GeometryType::kLineString, {it.path}};
        break;
      case Shape::kArea:
        // GPX has routes only, and CAD wants the outline rather than a filled hatch: the
        // area's boundary, closed.
        if (gpx || dxf) {
          std::vector<Xyz> ring = it.path;
          // A line string closes only when its first corner is repeated at the end.
          ring.push_back(ring.front());
          f.geometry = Geometry{GeometryType::kLineString, {ring}};
        } else {
          f.geometry = Geometry{GeometryType::kPolygon, {it.path}};
        }
        break;
      case Shape::kNone:
        break;
    }
    if (dxf) {
      // Actions have no name, so their code makes the layer: code 12 goes to "action 12".
      f.values = {DxfLayerName(it.shape == Shape::kAction ? "action " + std::to_string(it.startCode)
                                                          : it.name)};
    } else {
      // An empty optional becomes monostate, a null field, instead of a zero that looks measured.
      const auto opt = [](const auto& v) -> FieldValue {
        if (v) return *v;
        return std::monostate{};
      };
      const auto text = [](const std::string& v) -> FieldValue {
        if (v.empty()) return std::monostate{};
        return v;
      };
      // In the order of the columns added above; the format's extras, the post-processing values
      // and the attributes follow in the same order as there.
      f.values = {it.name,
                  std::string(ShapeName(it.shape)),
                  std::int64_t{it.counter},
                  std::int64_t{it.startCode},
                  it.endCode ? FieldValue(std::int64_t{*it.endCode}) : FieldValue{},
                  opt(it.antennaM),
                  text(it.startUtc),
                  text(it.endUtc),
                  static_cast<std::int64_t>(it.fixes),
                  opt(it.spread.sdHorizontalM),
                  opt(it.spread.sdVerticalM),
                  it.shape == Shape::kNone ? FieldValue{} : FieldValue(heightOf(it))};
      if (shp) {
        f.values.push_back(text(it.startUtc));
        f.values.push_back(text(it.endUtc));
      }
      if (gpx) {
        f.values.push_back(text(it.startUtc));
        // Without heights Z is a filler 0, which must not appear as an elevation of 0 m.
        f.values.push_back(it.shape == Shape::kNone || !heights.Available()
                               ? FieldValue{}
                               : FieldValue(it.mean.z));
        f.values.push_back(opt(it.geoidM));
      }
      if (kml) {
        // A point or action fills the single moment and leaves the span null; a line or area does
        // the reverse.
        const bool moment = it.shape == Shape::kPoint || it.shape == Shape::kAction;
        f.values.push_back(moment ? text(it.startUtc) : FieldValue{});
        f.values.push_back(moment ? FieldValue{} : text(it.startUtc));
        f.values.push_back(moment ? FieldValue{} : text(it.endUtc));
        // Without heights the shape is laid on the terrain, so that its Z of 0 is not read as an
        // altitude.
        f.values.push_back(std::string(heights.Available() ? "absolute" : "clampToGround"));
      }
      if (csv) {
        if (it.shape == Shape::kNone) {
          f.values.insert(f.values.end(), {FieldValue{}, FieldValue{}, FieldValue{}});
        } else {
          f.values.insert(f.values.end(), {it.mean.x, it.mean.y, it.mean.z});
        }
      }
      if (corrected.applied) {
        for (ppk::Value& v : ppk::OccupationValues(it.occupation)) f.values.push_back(std::move(v));
      }
      // Brings the row to exactly the fixed columns, so that each attribute value lands under its
      // own name.
      f.values.resize(fixedColumns);
      for (std::size_t i = 0; i < attributeNames.size(); ++i) {
        const auto a = it.attributes.find(attributeNames[i]);
        f.values.push_back(a == it.attributes.end() ? FieldValue{} : FieldValue(a->second));
      }
    }
    if (!writer->Add(layer, f, failure)) return false;
    // Counted after the writer took it; the DXF text below is not counted as a feature of its own.
    ++written[it.shape];
    // CAD: the name beside the geometry, as a text entity of the same layer.
    if (dxf && it.shape != Shape::kNone && !it.name.empty()) {
      OutputFeature label;
      label.geometry = Geometry{GeometryType::kPoint, {{it.mean}}};
      // The values carry the layer name, so the text joins its geometry's layer. They are moved,
      // which works because f was already written.
      label.values = std::move(f.values);
      label.style = LabelStyle(it.name);
      if (!writer->Add(layer, label, failure)) return false;
    }
    return true;
  };
  // The second reading writes the features as they end, then the other actions. GPX takes no
  // waypoint after a route: there each layer has a reading of its own.
  const auto writeLayer = [&](std::optional<std::size_t> layer) {
    // One complete reading of the input. Features are emitted during it; the actions gathered
    // along the way follow once it has ended.
    onlyLayer = layer;
    restart();
    read(second);
    for (const Placed& p : actions) {
      if (!failure.empty()) break;
      const survey::Action& a = p.action;
      const Fix& fix = p.fix;
      Item it;
      it.shape = Shape::kAction;
      it.counter = a.counter;
      it.startCode = a.code;
      it.offset = a.offset;
      it.fixes = 1;
      // An action is a moment, so both times are its fix's. A single fix leaves the deviations
      // empty.
      it.startUtc = it.endUtc = survey::IsoUtc(fix.utc);
      it.spread.latDeg = fix.latDeg;
      it.spread.lonDeg = fix.lonDeg;
      it.spread.heightM = fix.heightM;
      it.antennaM = s.headerAntennaHeightM;
      if (!place(fix.latDeg, fix.lonDeg, s.headerAntennaHeightM, fix.heightM, it.mean)) {
        failure = "cannot transform the position of an action into " + coords->Name();
        break;
      }
      double n = 0;
      if (heights.geoid && heights.Height(fix.latDeg, fix.lonDeg, 0, n, &n)) it.geoidM = n;
      // The result is not looked at here: a failure is in `failure`, which the next turn of the
      // loop and stream both test.
      emit(it);
    }
  };
  // Taken before the layers are moved into the dataset, since stream runs after that and would
  // find the vector emptied.
  const std::size_t layerCount = layers.size();
  const auto stream = [&](FeatureWriter& w, std::string& e) {
    writer = &w;
    if (!gpx) {
      writeLayer(std::nullopt);
    } else {
      // Waypoints come first because of the partition above. A failure in one layer's reading
      // stops those after it.
      for (std::size_t k = 0; k < layerCount && failure.empty(); ++k) writeLayer(k);
    }
    if (!failure.empty()) {
      e = failure;
      return false;
    }
    return true;
  };

  OutputDataset dataset;
  dataset.driver = Info(format).driver;
  dataset.crs = coords->Definition();
  dataset.layers = std::move(layers);
  dataset.stream = stream;
  // Lets the driver keep the columns that GPX has no element for, as extensions.
  if (gpx) dataset.options.push_back("GPX_USE_EXTENSIONS=YES");
  // False makes a 2D file, so the zeros that place puts in Z are not part of the geometry.
  dataset.hasZ = heights.Available();
  if (format == Format::kGeoPackage) {
    dataset.metadata.push_back({"KVORA_SOURCE", fs::path(o.input).filename().string()});
    dataset.metadata.push_back({"KVORA_HEIGHTS", heightRef});
    if (corrected.applied) {
      dataset.metadata.push_back({"KVORA_PPK", corrected.engine + ", " + corrected.mode});
      dataset.metadata.push_back({"KVORA_PPK_OPTIONS", corrected.optionsText});
    }
  }
  // Empty for a shapefile, which is several files named after its layers.
  const std::string fileName =
      format == Format::kShapefile ? std::string() : fs::path(o.output).filename().string();

  out << InputLine(o, sum) << "\n";
  const double unitM = coords->LinearUnitM();
  const Outcome w = WriteStaged(o, fileName, &dataset, nullptr, nullptr, out,
                                [&](FileStore& files, std::string& e) {
                                  // Work on the finished files: the time columns are text to the
                                  // driver and get their date-time type in the .csvt, and a
                                  // drawing gets its units. Other formats need nothing more and
                                  // return true.
                                  if (csv)
                                    return MarkCsvDateTimes(files, {"start_utc", "end_utc"}, e);
                                  return !dxf || SetDxfUnits(files, unitM, e);
                                });
  if (w.status != 0) return w;
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // The total comes from the first reading, the counts from what was written. When the format
  // holds no feature without a position, they add up to less and the "not written" line below
  // gives the difference.
  out << "features: " << totals.features << " (" << count(written[Shape::kPoint], "point", "points")
      << ", " << count(written[Shape::kLine], "line", "lines") << ", "
      << count(written[Shape::kArea], "area", "areas") << ", " << written[Shape::kNone]
      << " without position), other actions: " << written[Shape::kAction] << "\n";
  std::string heightsLine;
  if (heights.Available()) {
    heightsLine =
        "heights: Z is the mark, each feature's antenna height (antenna_m) taken off "
        "its fixes (other actions: the session's " +
        MetresText(s.headerAntennaHeightM) + " m), above " + heights.surface +
        (dxf ? std::string() : "; height_ref says so for each");
  } else {
    heightsLine = "heights: none written (2D): " + heights.missing;
  }
  out << CoordinateLine(*coords, all.lonDeg, all.latDeg, heightsLine) << "\n";
  if (const std::string d = DatumDifferenceLine(*coords, all.latDeg, all.lonDeg, all.heightM);
      !d.empty()) {
    out << d << "\n";
  }
  // A drawing holds no fields, so no times.
  if (!dxf) {
    out << "times: UTC"
        << (shp   ? " (start_utc, end_utc as text; start_date, end_date as dates)"
            : csv ? " (ISO 8601 text, typed DateTime in the .csvt)"
                  : " (date-time fields)")
        << "\n";
  }
  if (dxf) {
    // LinearUnitM gives 1 for metres and 0 for a geographic CRS; other values are reported as
    // feet.
    out << "  drawing units: "
        << (unitM == 1.0 ? "metres ($INSUNITS 6, $MEASUREMENT 1)"
            : unitM == 0 ? "none (degrees: $INSUNITS 0)"
                         : "the CRS's feet")
        << "\n";
  }
  for (const std::string& l : corrected.lines) out << l << "\n";
  for (const std::string& n : noFixes) {
    out << "  note: " << n
        << (Info(format).noGeometry ? ": written without geometry" : ": not written") << "\n";
  }
  for (const std::string& r : reshaped) out << "  note: " << r << "\n";
  if (notWritten != 0) {
    out << "  not written: " << notWritten << " without position (" << Info(format).name
        << " holds no feature without one)\n";
  }
  // The count is from the last reading, as restart sets it to zero before each one.
  if (actionsWithoutFix != 0) {
    out << "  not written: " << actionsWithoutFix
        << " other actions in a file without fixes (no position to give them)\n";
  }
  if (dxf && !attributeNames.empty()) {
    out << "  note: DXF keeps names as text and layers, not attributes\n";
  }
  ProblemLines(totals, out);
  return Outcome{};
}

}  // namespace kvora::exporting::gis
