// PROJ adapter. Every transformation is PROJ's own choice for the pair of CRS (the one cs2cs
// makes for the same pair), axes in the order GIS files keep: longitude before latitude,
// easting before northing.
#include "export/gis/coordinates.hpp"

#include <proj.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "geodesy/datums.hpp"
#include "geodesy/geodesy.hpp"

namespace kvora::exporting::gis {

namespace {

// The source of every export: WGS 84 with its ellipsoidal height.
constexpr const char* kWgs84Geographic3d = "EPSG:4979";

// A PROJ context of our own whose messages we read through LastError, not on standard error.
PJ_CONTEXT* QuietContext(std::string& error) {
  // The caller owns the context and must destroy it after every object made in it. On failure the
  // result is null and `error` is already set, so callers just return.
  PJ_CONTEXT* ctx = proj_context_create();
  if (ctx == nullptr) {
    error = "PROJ could not start";
    return nullptr;
  }
  proj_log_level(ctx, PJ_LOG_NONE);
  return ctx;
}

// Reads the context's error number, so it has to be called before another PROJ call on the same
// context changes that number.
std::string LastError(PJ_CONTEXT* ctx) {
  const char* text = proj_context_errno_string(ctx, proj_context_errno(ctx));
  return text != nullptr ? text : "unknown error";
}

// proj_create also accepts ellipsoids, datums and operations, so a non-null result does not yet
// mean a usable CRS; both ends of a transformation are checked here.
bool IsCrs(PJ_TYPE t) {
  switch (t) {
    case PJ_TYPE_GEOGRAPHIC_2D_CRS:
    case PJ_TYPE_GEOGRAPHIC_3D_CRS:
    case PJ_TYPE_PROJECTED_CRS:
    case PJ_TYPE_COMPOUND_CRS:
    case PJ_TYPE_GEOCENTRIC_CRS:
    case PJ_TYPE_BOUND_CRS:
    case PJ_TYPE_GEODETIC_CRS:
      return true;
    default:
      return false;
  }
}

std::string Accuracy(PJ_CONTEXT* ctx, PJ* op) {
  const double a = proj_coordoperation_get_accuracy(ctx, op);
  // PROJ reports an unknown accuracy as a negative number; zero is a real value and prints as
  // "accuracy 0 m".
  if (a < 0) return "accuracy unknown";
  char buf[48];
  std::snprintf(buf, sizeof buf, "accuracy %g m", a);
  return buf;
}

// The axis swaps that put longitude first are ours, not part of the transformation.
std::string WithoutAxisSwaps(std::string name) {
  // Each pattern includes its " + " joint, so the rest still reads as a whole name: "axis order
  // change (2D) + X" becomes "X". A name that is nothing but a swap matches no pattern and stays
  // as it is.
  for (const char* swap : {"axis order change (2D) + ", " + axis order change (2D)",
                           "axis order change (geographic3D horizontal) + "}) {
    for (std::size_t at; (at = name.find(swap)) != std::string::npos;) {
      name.erase(at, std::strlen(swap));
    }
  }
  return name;
}

}  // namespace

// Owns the PROJ objects of one Coordinates. `source` and `target` outlive the building of `op`
// because MissingGridNote asks PROJ for candidates between them later. With a field datum only
// `ctx` and `target` are set.
struct Coordinates::Impl {
  PJ_CONTEXT* ctx = nullptr;
  PJ* source = nullptr;
  PJ* target = nullptr;
  PJ* op = nullptr;
  // Places whose operation has been named: asking PROJ which one it used clones it, which
  // costs more than the transformation itself, so it is asked once per cell of about a
  // kilometre. PROJ chooses among alternatives by area of use, so a cell keeps its choice.
  std::set<std::pair<long long, long long>> namedCells;
  // The context goes last, since the other objects were made in it. Members still null after an
  // early return from a factory are fine: PROJ ignores a null here.
  ~Impl() {
    proj_destroy(op);
    proj_destroy(target);
    proj_destroy(source);
    proj_context_destroy(ctx);
  }
};

Coordinates::Coordinates() : impl_(std::make_unique<Impl>()) {}
Coordinates::~Coordinates() = default;

std::unique_ptr<Coordinates> Coordinates::Create(const std::string& target, std::string& error) {
  return Create(kWgs84Geographic3d, target, error);
}

// Builds both CRS, asks PROJ for the operation between them, then records what callers need to
// know about the target: name, definition, kind and unit. Each early return drops `c`, whose Impl
// frees whatever was made so far.
std::unique_ptr<Coordinates> Coordinates::Create(const std::string& source,
                                                 const std::string& target, std::string& error) {
  std::unique_ptr<Coordinates> c(new Coordinates());
  Impl& m = *c->impl_;
  m.ctx = QuietContext(error);
  if (m.ctx == nullptr) return nullptr;
  m.source = proj_create(m.ctx, source.c_str());
  if (m.source == nullptr || !IsCrs(proj_get_type(m.source))) {
    error = "\"" + source + "\" is no coordinate reference system PROJ knows";
    return nullptr;
  }
  // A PROJ string names an operation unless it says it is a CRS, as cs2cs reads it.
  std::string targetText = target;
  // So "+proj=utm +zone=23 +south" gets " +type=crs" appended, while "EPSG:4326" or WKT passes
  // unchanged. The error sentences quote `target`, the text as the user gave it.
  if (!targetText.empty() && targetText[0] == '+' &&
      targetText.find("type=crs") == std::string::npos) {
    targetText += " +type=crs";
  }
  m.target = proj_create(m.ctx, targetText.c_str());
  if (m.target == nullptr || !IsCrs(proj_get_type(m.target))) {
    error = "\"" + target + "\" is no coordinate reference system PROJ knows" +
            (m.target == nullptr ? " (" + LastError(m.ctx) + ")" : "");
    return nullptr;
  }
  // No area is passed, so PROJ keeps several candidate operations and picks one for each point.
  // That is why Transform asks which one was used instead of naming a single operation here.
  PJ* raw = proj_create_crs_to_crs_from_pj(m.ctx, m.source, m.target, nullptr, nullptr);
  if (raw == nullptr) {
    error = "PROJ has no transformation from " + source + " into \"" + target + "\"";
    return nullptr;
  }
  // This returns a new object with longitude or easting first, whatever order the authority
  // defines; `raw` is then no longer needed and is freed whether or not the call succeeded.
  m.op = proj_normalize_for_visualization(m.ctx, raw);
  proj_destroy(raw);
  if (m.op == nullptr) {
    error = "PROJ cannot order the axes of \"" + target + "\"";
    return nullptr;
  }

  // The strings PROJ returns belong to its objects, so they are copied into the members. The
  // definition is the short "EPSG:31983" form when the CRS carries an identifier, otherwise GDAL's
  // WKT 1, and the given text if PROJ cannot write that.
  const char* name = proj_get_name(m.target);
  c->name_ = name != nullptr ? name : target;
  const char* auth = proj_get_id_auth_name(m.target, 0);
  const char* code = proj_get_id_code(m.target, 0);
  if (auth != nullptr && code != nullptr) {
    c->definition_ = std::string(auth) + ":" + code;
  } else {
    const char* wkt = proj_as_wkt(m.ctx, m.target, PJ_WKT1_GDAL, nullptr);
    c->definition_ = wkt != nullptr ? wkt : target;
  }
  PJ_TYPE t = proj_get_type(m.target);
  // A bound CRS wraps another one together with its shift to a hub, so its own type says nothing
  // about degrees or metres. The type is taken from the CRS inside; `t` is a plain value and
  // remains valid once `horizontal` is freed.
  PJ* horizontal = t == PJ_TYPE_BOUND_CRS ? proj_get_source_crs(m.ctx, m.target) : nullptr;
  if (horizontal != nullptr) t = proj_get_type(horizontal);
  proj_destroy(horizontal);
  c->geographic_ = t == PJ_TYPE_GEOGRAPHIC_2D_CRS || t == PJ_TYPE_GEOGRAPHIC_3D_CRS;
  c->vertical_ =
      t == PJ_TYPE_GEOGRAPHIC_3D_CRS || t == PJ_TYPE_COMPOUND_CRS || t == PJ_TYPE_GEOCENTRIC_CRS;
  if (!c->geographic_) {
    // The unit of the first axis of the (horizontal) coordinate system: metre, foot, ...
    PJ* crs = proj_get_type(m.target) == PJ_TYPE_BOUND_CRS ? proj_get_source_crs(m.ctx, m.target)
                                                           : proj_clone(m.ctx, m.target);
    // For a compound CRS the first part is the horizontal one. `crs` is replaced by that part, so
    // the single destroy at the end frees whichever object it holds by then.
    if (crs != nullptr && proj_get_type(crs) == PJ_TYPE_COMPOUND_CRS) {
      PJ* h = proj_crs_get_sub_crs(m.ctx, crs, 0);
      proj_destroy(crs);
      crs = h;
    }
    if (PJ* cs = crs != nullptr ? proj_crs_get_coordinate_system(m.ctx, crs) : nullptr) {
      double factor = 0;
      // The factor converts one unit of the axis into metres: 1 for a metre grid, 0.3048 for an
      // international foot grid. If PROJ cannot tell, the member keeps its initial value.
      if (proj_cs_get_axis_info(m.ctx, cs, 0, nullptr, nullptr, nullptr, &factor, nullptr, nullptr,
                                nullptr) != 0) {
        c->linearUnitM_ = factor;
      }
      proj_destroy(cs);
    }
    proj_destroy(crs);
  }
  const PJ_TYPE st = proj_get_type(m.source);
  c->sourceGeographic_ = st == PJ_TYPE_GEOGRAPHIC_2D_CRS || st == PJ_TYPE_GEOGRAPHIC_3D_CRS;
  // Only the default source into WGS 84 itself counts as identity. Transform then records no
  // operation and MissingGridNote has nothing to say, though points still pass through PROJ.
  c->identity_ = source == kWgs84Geographic3d &&
                 (c->definition_ == "EPSG:4326" || c->definition_ == "EPSG:4979");
  return c;
}

// The field's own numbers come from ControlPositionOf, not from PROJ, so no `op` is built. PROJ
// only parses the WKT, to make sure that the CRS written with the output is one it accepts.
// Without a zone the output is in degrees, with one it is in metres on that zone's grid.
std::unique_ptr<Coordinates> Coordinates::CreateField(const FieldDatum& datum,
                                                      std::optional<int> zone, bool south,
                                                      std::string& error) {
  std::unique_ptr<Coordinates> c(new Coordinates());
  Impl& m = *c->impl_;
  m.ctx = QuietContext(error);
  if (m.ctx == nullptr) return nullptr;
  const std::string wkt = FieldCrsWkt(datum, zone, south);
  m.target = proj_create(m.ctx, wkt.c_str());
  // The type has to be a bound CRS because the shift back to WGS 84 travels inside the definition;
  // a plain CRS would have lost it.
  if (m.target == nullptr || proj_get_type(m.target) != PJ_TYPE_BOUND_CRS) {
    error = "PROJ does not take the CRS of the datum " + datum.name;
    return nullptr;
  }
  c->definition_ = wkt;
  c->name_ = FieldCrsName(datum, zone, south);
  c->geographic_ = !zone.has_value();
  c->linearUnitM_ = zone ? 1.0 : 0.0;
  c->field_ = datum;
  c->fieldZone_ = zone;
  c->used_.insert("the field's own numbers, by the control's abridged Molodensky shift" +
                  std::string(zone ? " and its UTM series" : "") +
                  "; a GIS takes them back to WGS 84 by the opposite translation");
  return c;
}

// Takes latitude then longitude for a geographic source, or the source's first two axes otherwise,
// and gives x before y. False means the point has no place in the target, and `out` is left
// untouched. A field datum takes the first branch and never reaches PROJ.
bool Coordinates::Transform(double a, double b, double h, Xyz& out) {
  if (field_) {
    const ControlPosition p = ControlPositionOf(&*field_, a, b, h);
    if (!fieldZone_) {
      out = Xyz{p.lonDeg, p.latDeg, p.heightM};
      return true;
    }
    // The control projects each fix in its own zone: one of another zone is not on this grid.
    if (p.zone != *fieldZone_) return false;
    out = Xyz{p.eastingM, p.northingM, p.heightM};
    return true;
  }
  Impl& m = *impl_;
  // Geographic input in the visualisation order: longitude first.
  PJ_COORD in = sourceGeographic_ ? proj_coord(b, a, h, 0) : proj_coord(a, b, h, 0);
  // The error number stays set on the operation after a failure, so without the reset one bad
  // point would make the following good ones look failed.
  proj_errno_reset(m.op);
  const PJ_COORD r = proj_trans(m.op, PJ_FWD, in);
  if (proj_errno(m.op) != 0 || !std::isfinite(r.xyz.x) || !std::isfinite(r.xyz.y) ||
      r.xyz.x == HUGE_VAL) {
    return false;
  }
  // A target that yields no finite height does not cost the point its position: the input height
  // is passed on.
  out = Xyz{r.xyz.x, r.xyz.y, std::isfinite(r.xyz.z) ? r.xyz.z : h};
  const double cell = sourceGeographic_ ? 0.01 : 1000.0;  // degrees or metres
  // Floor keeps cells equally wide on both sides of zero: latitude -23.512 gives -2352 and 0.004
  // gives 0. The range test comes before the cast because converting a double too large for long
  // long is undefined; such values share cell 0.
  const auto index = [cell](double v) {
    const double i = std::floor(v / cell);
    return std::fabs(i) < 1e15 ? static_cast<long long>(i) : 0LL;  // NaN fails the test too
  };
  // The emplace both tests and marks the cell, so only the first point in it pays for the lookup.
  // It comes after the failure test above, so a point that failed does not use up its cell.
  if (!identity_ && m.namedCells.emplace(index(a), index(b)).second) {
    if (PJ* used = proj_trans_get_last_used_operation(m.op); used != nullptr) {
      const char* n = proj_get_name(used);
      used_.insert(WithoutAxisSwaps(n != nullptr ? n : "unnamed operation") + " (" +
                   Accuracy(m.ctx, used) + ")");
      proj_destroy(used);
    }
  }
  return true;
}

// Takes longitude first, unlike Transform. It lists the candidate operations at the place,
// including those whose grid is absent, and returns a sentence only when an absent grid would give
// a better accuracy than the candidates before it that can run; empty otherwise.
std::string Coordinates::MissingGridNote(double lonDeg, double latDeg) const {
  const Impl& m = *impl_;
  if (identity_ || field_) return "";
  PJ_OPERATION_FACTORY_CONTEXT* f = proj_create_operation_factory_context(m.ctx, nullptr);
  if (f == nullptr) return "";
  // With availability ignored, operations lacking their grid are neither dropped nor moved down
  // the list, which is what lets the loop below meet them. The area of interest is a box shrunk to
  // the one point.
  proj_operation_factory_context_set_grid_availability_use(m.ctx, f,
                                                           PROJ_GRID_AVAILABILITY_IGNORED);
  proj_operation_factory_context_set_spatial_criterion(m.ctx, f,
                                                       PROJ_SPATIAL_CRITERION_PARTIAL_INTERSECTION);
  proj_operation_factory_context_set_area_of_interest(m.ctx, f, lonDeg, latDeg, lonDeg, latDeg);
  PJ_OBJ_LIST* ops = proj_create_operations(m.ctx, m.source, m.target, f);
  proj_operation_factory_context_destroy(f);
  if (ops == nullptr) return "";
  // PROJ sorts the candidates best first: the first that needs a missing grid, if it is more
  // exact than every candidate PROJ can run, is the one worth installing.
  std::string note;
  // Negative means that no runnable candidate of known accuracy has been seen. If 0.5 m without
  // its grid comes before 1 m runnable, the note is made at once; if 0.1 m runnable comes first,
  // 0.5 m fails the comparison and nothing is said.
  double bestUsable = -1;
  const int n = proj_list_get_count(ops);
  for (int i = 0; i < n && note.empty(); ++i) {
    PJ* op = proj_list_get(m.ctx, ops, i);
    if (op == nullptr) continue;
    const double accuracy = proj_coordoperation_get_accuracy(m.ctx, op);
    const int grids = proj_coordoperation_get_grid_used_count(m.ctx, op);
    std::string missing;
    for (int g = 0; g < grids; ++g) {
      const char* shortName = nullptr;
      // Starts as available, so a grid PROJ cannot describe is not reported as missing. When
      // several are absent, the last one is named.
      int available = 1;
      if (proj_coordoperation_get_grid_used(m.ctx, op, g, &shortName, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, &available) != 0 &&
          available == 0 && shortName != nullptr) {
        missing = shortName;
      }
    }
    if (missing.empty()) {
      if (accuracy >= 0 && (bestUsable < 0 || accuracy < bestUsable)) bestUsable = accuracy;
    } else if (accuracy >= 0 && (bestUsable < 0 || accuracy < bestUsable)) {
      const char* name = proj_get_name(op);
      char buf[512];
      // snprintf cuts an overlong sentence to the buffer, so long names shorten the note instead
      // of overrunning it.
      std::snprintf(buf, sizeof buf,
                    "PROJ knows a more exact transformation here, \"%s\" (accuracy %g m), but "
                    "its grid %s is not installed (projsync --file %s installs it)",
                    name != nullptr ? name : "unnamed", accuracy, missing.c_str(), missing.c_str());
      note = buf;
    }
    proj_destroy(op);
  }
  proj_list_destroy(ops);
  return note;
}

struct GeoidHeights::Impl {
  PJ_CONTEXT* ctx = nullptr;
  PJ* op = nullptr;
  ~Impl() {
    proj_destroy(op);
    proj_context_destroy(ctx);
  }
};

GeoidHeights::GeoidHeights() : impl_(std::make_unique<Impl>()) {}
GeoidHeights::~GeoidHeights() = default;

std::string MissingGeoidSentence() {
  return "no geoid grid is installed for PROJ, so heights above sea level cannot be given: "
         "install Debian's proj-data (apt-get install proj-data, which holds EGM96's "
         "egm96_15.gtx) or fetch us_nga_egm96_15.tif with projsync --file us_nga_egm96_15.tif";
}

// Looks for an operation from ellipsoidal to EGM96 heights that really uses an installed grid. If
// a CRS, the factory or the list cannot be made, `chosen` stays null and the caller gets the same
// sentence as for an absent grid.
std::unique_ptr<GeoidHeights> GeoidHeights::Create(std::string& error) {
  std::unique_ptr<GeoidHeights> g(new GeoidHeights());
  Impl& m = *g->impl_;
  m.ctx = QuietContext(error);
  if (m.ctx == nullptr) return nullptr;
  PJ* source = proj_create(m.ctx, kWgs84Geographic3d);
  PJ* target = proj_create(m.ctx, "EPSG:9707");  // WGS 84 + EGM96 height
  PJ_OPERATION_FACTORY_CONTEXT* f = source != nullptr && target != nullptr
                                        ? proj_create_operation_factory_context(m.ctx, nullptr)
                                        : nullptr;
  PJ_OBJ_LIST* ops = nullptr;
  if (f != nullptr) {
    // Only operations whose grids are here: the ballpark one would keep the ellipsoidal height.
    proj_operation_factory_context_set_grid_availability_use(
        m.ctx, f, PROJ_GRID_AVAILABILITY_DISCARD_OPERATION_IF_MISSING_GRID);
    proj_operation_factory_context_set_allow_ballpark_transformations(m.ctx, f, 0);
    ops = proj_create_operations(m.ctx, source, target, f);
    proj_operation_factory_context_destroy(f);
  }
  PJ* chosen = nullptr;
  // Takes the first candidate that uses a grid and stops there. Each object from proj_list_get is
  // the caller's to free, so rejected ones are destroyed at once and the chosen one lives on after
  // the list is gone.
  for (int i = 0; ops != nullptr && i < proj_list_get_count(ops) && chosen == nullptr; ++i) {
    PJ* op = proj_list_get(m.ctx, ops, i);
    if (op != nullptr && proj_coordoperation_get_grid_used_count(m.ctx, op) > 0) {
      chosen = op;
    } else {
      proj_destroy(op);
    }
  }
  proj_list_destroy(ops);
  proj_destroy(source);
  proj_destroy(target);
  if (chosen == nullptr) {
    error = MissingGeoidSentence();
    return nullptr;
  }
  // `shortName` and `name` point into `chosen`, so the description is put together before that
  // object is destroyed.
  const char* shortName = nullptr;
  proj_coordoperation_get_grid_used(m.ctx, chosen, 0, &shortName, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
  const char* name = proj_get_name(chosen);
  g->description_ = std::string("EGM96 height (EPSG:5773) by PROJ's ") +
                    (name != nullptr ? name : "transformation") + ", grid " +
                    (shortName != nullptr ? shortName : "unnamed");
  m.op = proj_normalize_for_visualization(m.ctx, chosen);
  proj_destroy(chosen);
  if (m.op == nullptr) {
    error = "PROJ cannot order the axes of the geoid transformation";
    return nullptr;
  }
  return g;
}

// Sends a point at ellipsoidal height 0 through the operation. Where the geoid lies 5 m below the
// ellipsoid, the point is 5 m above the geoid, PROJ returns 5 and `geoidM` becomes -5. On false
// `geoidM` is unchanged.
bool GeoidHeights::Undulation(double latDeg, double lonDeg, double& geoidM) {
  proj_errno_reset(impl_->op);
  const PJ_COORD r = proj_trans(impl_->op, PJ_FWD, proj_coord(lonDeg, latDeg, 0, 0));
  if (proj_errno(impl_->op) != 0 || !std::isfinite(r.xyz.z) || r.xyz.z == HUGE_VAL) return false;
  geoidM = -r.xyz.z;  // the height above the geoid of a point on the ellipsoid is -N
  return true;
}

namespace {

// The table's datum a PROJ geographic CRS name stands for ("SAD69", "Corrego Alegre 1970-72"),
// when the table shifts it and the ellipsoids agree.
std::optional<FieldDatum> TableDatumFor(const std::string& crsName, double semiMajorM) {
  // Tries the full name, then the name without its last word, so "Corrego Alegre 1970-72" is also
  // looked up as "Corrego Alegre".
  std::vector<std::string> names{crsName};
  if (const std::size_t space = crsName.rfind(' '); space != std::string::npos) {
    names.push_back(crsName.substr(0, space));
  }
  for (const std::string& n : names) {
    FieldDatum d;
    std::string ignored;
    // The table lookup comes first, so only names it holds get parsed. The half-metre tolerance on
    // the semi-major axis absorbs rounding but tells ellipsoids apart: 6378160 against 6378137 is
    // 23 m off and is refused.
    if (geodesy::FindDatum(geodesy::BuiltInDatums(), n) != nullptr &&
        ParseFieldDatum(n, d, ignored) && d.Shifted() &&
        std::fabs(d.parameters.a - semiMajorM) < 0.5) {
      return d;
    }
  }
  return std::nullopt;
}

// Zero when PROJ gives no ellipsoid, which then fails the half-metre comparison in both callers.
double SemiMajorOf(PJ_CONTEXT* ctx, PJ* geodetic) {
  double a = 0;
  if (PJ* e = proj_get_ellipsoid(ctx, geodetic)) {
    proj_ellipsoid_get_parameters(ctx, e, &a, nullptr, nullptr, nullptr);
    proj_destroy(e);
  }
  return a;
}

// PROJ's geographic CRS of the same name as a field datum, whose area covers the place.
PJ* ProjCrsForField(PJ_CONTEXT* ctx, const FieldDatum& d, double latDeg, double lonDeg) {
  const PJ_TYPE types[] = {PJ_TYPE_GEOGRAPHIC_2D_CRS};
  // Approximate matches are allowed, up to 20, because names in EPSG may differ a little from the
  // table's. The loop therefore checks each for deprecation, ellipsoid and area of use. The CRS
  // returned is the caller's to destroy.
  PJ_OBJ_LIST* list = proj_create_from_name(ctx, "EPSG", d.name.c_str(), types, 1, 1, 20, nullptr);
  if (list == nullptr) return nullptr;
  PJ* found = nullptr;
  for (int i = 0; i < proj_list_get_count(list) && found == nullptr; ++i) {
    PJ* crs = proj_list_get(ctx, list, i);
    double w = 0, s = 0, e = 0, n = 0;
    if (crs != nullptr && !proj_is_deprecated(crs) &&
        std::fabs(SemiMajorOf(ctx, crs) - d.parameters.a) < 0.5 &&
        proj_get_area_of_use(ctx, crs, &w, &s, &e, &n, nullptr) != 0 && lonDeg >= w &&
        lonDeg <= e && latDeg >= s && latDeg <= n) {
      found = crs;
    } else {
      proj_destroy(crs);
    }
  }
  proj_list_destroy(list);
  return found;
}

}  // namespace

// Computes one point twice, by the control's shift and by PROJ's operation, and reports how far
// apart the results lie. It needs the datum known on both sides: starting from a field datum it
// searches for PROJ's CRS, starting from a PROJ CRS it searches the table. No counterpart, or a
// point PROJ cannot transform, gives nullopt.
std::optional<DatumDifference> CompareFieldAndProj(const Coordinates& target, double latDeg,
                                                   double lonDeg, double heightM) {
  PJ_CONTEXT* ctx = proj_context_create();
  if (ctx == nullptr) return std::nullopt;
  proj_log_level(ctx, PJ_LOG_NONE);
  std::optional<DatumDifference> out;
  std::optional<FieldDatum> field;
  PJ* geographic = nullptr;
  if (const FieldDatum* f = target.Field()) {
    field = *f;
    geographic = ProjCrsForField(ctx, *f, latDeg, lonDeg);
  } else if (PJ* crs = proj_create(ctx, target.Definition().c_str())) {
    // Unwraps a bound CRS first, then goes from a projected CRS down to the geographic one it is
    // based on, so that both results are compared in degrees.
    PJ* source = proj_get_type(crs) == PJ_TYPE_BOUND_CRS ? proj_get_source_crs(ctx, crs) : nullptr;
    geographic = proj_crs_get_geodetic_crs(ctx, source != nullptr ? source : crs);
    proj_destroy(source);
    proj_destroy(crs);
    if (geographic != nullptr) {
      const char* name = proj_get_name(geographic);
      field = TableDatumFor(name != nullptr ? name : "", SemiMajorOf(ctx, geographic));
    }
  }
  if (field && geographic != nullptr) {
    PJ* wgs = proj_create(ctx, "EPSG:4979");
    PJ_AREA* area = proj_area_create();
    // Here the area is the single place, so PROJ selects its operation for that spot.
    proj_area_set_bbox(area, lonDeg, latDeg, lonDeg, latDeg);
    PJ* raw = wgs != nullptr ? proj_create_crs_to_crs_from_pj(ctx, wgs, geographic, area, nullptr)
                             : nullptr;
    proj_area_destroy(area);
    PJ* op = raw != nullptr ? proj_normalize_for_visualization(ctx, raw) : nullptr;
    proj_destroy(raw);
    if (op != nullptr) {
      const PJ_COORD r = proj_trans(op, PJ_FWD, proj_coord(lonDeg, latDeg, heightM, 0));
      PJ* used = proj_trans_get_last_used_operation(op);
      if (std::isfinite(r.xyz.x) && std::isfinite(r.xyz.y) && used != nullptr) {
        const ControlPosition p = ControlPositionOf(&*field, latDeg, lonDeg, heightM);
        const double radius = field->parameters.a;  // metres on the ground, ample for metres
        DatumDifference d;
        d.datum = field->name;
        char shift[96];
        std::snprintf(shift, sizeof shift, "%g, %g, %g m", field->parameters.dx,
                      field->parameters.dy, field->parameters.dz);
        d.fieldShift = shift;
        const char* name = proj_get_name(used);
        d.projOperation =
            WithoutAxisSwaps(name != nullptr ? name : "unnamed") + " (" + Accuracy(ctx, used) + ")";
        const char* auth = proj_get_id_auth_name(geographic, 0);
        const char* code = proj_get_id_code(geographic, 0);
        d.projCrs = auth != nullptr && code != nullptr ? std::string(auth) + ":" + code : "";
        constexpr double kRad = 3.14159265358979323846 / 180.0;
        // Positive values mean that PROJ's result lies north or east of the field's. A difference
        // of 0.00001 degrees is about 1.11 m northwards; eastwards it shrinks with the cosine of
        // the latitude, to about 0.56 m at 60 degrees.
        d.northM = (r.xyz.y - p.latDeg) * kRad * radius;
        d.eastM = (r.xyz.x - p.lonDeg) * kRad * radius * std::cos(latDeg * kRad);
        out = d;
      }
      proj_destroy(used);
      proj_destroy(op);
    }
    proj_destroy(wgs);
  }
  proj_destroy(geographic);
  proj_context_destroy(ctx);
  return out;
}

int UtmZone(double lonDeg) noexcept {
  if (!std::isfinite(lonDeg)) return 1;
  // Wrapped into [-180, 180) first: 180° E is zone 1 here.
  return geodesy::UtmZone(lonDeg - 360.0 * std::floor((lonDeg + 180.0) / 360.0));
}

// Prefers the SIRGAS 2000 zone when EPSG has one whose area of use contains the place, and
// otherwise uses the WGS 84 zone. Latitude -23.5, longitude -46.6 asks for "SIRGAS 2000 / UTM zone
// 23S"; with no match it would be EPSG:32723. The equator counts as north.
std::string UtmCrsFor(double latDeg, double lonDeg) {
  const int zone = UtmZone(lonDeg);
  const bool south = latDeg < 0;
  char name[64];
  std::snprintf(name, sizeof name, "SIRGAS 2000 / UTM zone %d%c", zone, south ? 'S' : 'N');
  std::string found;
  if (PJ_CONTEXT* ctx = proj_context_create(); ctx != nullptr) {
    proj_log_level(ctx, PJ_LOG_NONE);
    const PJ_TYPE types[] = {PJ_TYPE_PROJECTED_CRS};
    // Approximate matching is off and one result is enough: a similar name could belong to another
    // zone or hemisphere.
    if (PJ_OBJ_LIST* list = proj_create_from_name(ctx, "EPSG", name, types, 1, 0, 1, nullptr)) {
      if (proj_list_get_count(list) > 0) {
        PJ* crs = proj_list_get(ctx, list, 0);
        double w = 0, s = 0, e = 0, n = 0;
        if (crs != nullptr && proj_get_area_of_use(ctx, crs, &w, &s, &e, &n, nullptr) != 0 &&
            lonDeg >= w && lonDeg <= e && latDeg >= s && latDeg <= n) {
          const char* code = proj_get_id_code(crs, 0);
          if (code != nullptr) found = std::string("EPSG:") + code;
        }
        proj_destroy(crs);
      }
      proj_list_destroy(list);
    }
    proj_context_destroy(ctx);
  }
  if (!found.empty()) return found;
  return "EPSG:" + std::to_string((south ? 32700 : 32600) + zone);
}

std::string WgsUtmCrs(const std::string& zone) {
  int number = 0;
  char hemisphere = 0;
  char extra = 0;
  // Exactly two conversions must succeed: "23S" gives 2, "23" gives 1, and "23Sx" or "23 S" gives
  // 3, because %c also takes blanks. Everything but the first is refused with an empty string.
  if (std::sscanf(zone.c_str(), "%d%c%c", &number, &hemisphere, &extra) != 2) return "";
  // Outside 1 to 60 the sum below would produce a code that is not a UTM zone of that hemisphere.
  if (number < 1 || number > 60) return "";
  if (hemisphere == 's' || hemisphere == 'S') return "EPSG:" + std::to_string(32700 + number);
  if (hemisphere == 'n' || hemisphere == 'N') return "EPSG:" + std::to_string(32600 + number);
  return "";
}

}  // namespace kvora::exporting::gis
