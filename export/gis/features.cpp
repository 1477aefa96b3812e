// Features: the geometry of each feature from its own fixes, its fields and attributes, laid out
// in layers the way each format holds them.
#include "export/gis/features.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

namespace kvora::exporting::gis {

namespace {

namespace fs = std::filesystem;
using survey::Fix;

enum class Shape { kPoint, kLine, kArea, kNone, kAction };

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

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
  std::optional<double> sdHorizontalM, sdVerticalM;
  double farthestM = 0;
};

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
  int startCode = 0;
  std::optional<int> endCode;
  std::optional<double> antennaM;
  std::string startUtc, endUtc;
  std::size_t fixes = 0;
  Spread spread;
  std::optional<ppk::Occupation> occupation;  // post-processed
  Xyz mean;                                   // transformed
  std::vector<Xyz> path;                      // transformed, the fixes in order (lines and areas)
  std::map<std::string, std::string> attributes;  // by attribute name
  std::size_t offset = 0;
};

std::string DxfLayerName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    out.push_back(std::string_view("<>/\\\":;?*|=,`").find(c) != std::string_view::npos ? '_' : c);
  }
  // Layer names are kept in the drawing's code page: ASCII is safe in every CAD program.
  out = AsciiFold(out);
  return out.empty() ? "kvora" : out;
}

std::string LabelStyle(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "LABEL(f:\"Arial\",s:1g,t:\"" + escaped + "\")";
}

}  // namespace

std::vector<Format> FeatureFormats() {
  return {Format::kGeoPackage, Format::kShapefile, Format::kGeoJson, Format::kKml,
          Format::kGpx,        Format::kDxf,       Format::kCsv};
}

Outcome RunFeatures(const FeaturesOptions& o, std::ostream& out) {
  std::string error;
  Format format{};
  if (!CheckOutput(o, error)) return Usage(error);
  if (!ChooseFormat(o, FeatureFormats(), format, error)) return Usage(error);

  std::map<int, Shape> chosen;
  for (const std::string& g : o.geometry) {
    const std::size_t eq = g.find('=');
    const std::string code = g.substr(0, eq);
    const std::string shape = eq == std::string::npos ? "" : g.substr(eq + 1);
    int c = 0;
    char tail = 0;
    if (std::sscanf(code.c_str(), "%d%c", &c, &tail) != 1 || (c != 5 && c != 9 && c != 17)) {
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
  if (!(o.togetherM >= 0)) return Usage("--together takes a distance of 0 metres or more");

  survey::Survey s;
  if (!ReadInput(o, s, error)) return Usage(error);
  if (s.kind != survey::InputKind::kSurveyDataFile) {
    return Usage(o.input + " is a " + survey::InputKindName(s.kind) +
                 ", which holds no feature records; kvora-export track reads its fixes");
  }

  ppk::Result corrected;
  if (const Outcome c = PostProcess(o, o.input, s, corrected); c.status != 0) return c;

  const Spread all = SpreadOf(s.fixes, 0, s.fixes.size());
  std::unique_ptr<Coordinates> coords = ChooseCrs(o, format, all.latDeg, all.lonDeg, error);
  if (!coords) return Usage(error);

  // The items, in the order of the file.
  std::vector<Item> items;
  std::vector<std::string> attributeNames;
  std::vector<std::string> reshaped;
  for (const survey::Feature& f : s.features) {
    Item it;
    it.name = f.name;
    it.counter = f.counter;
    it.startCode = f.startCode;
    if (f.endCode != 0) it.endCode = f.endCode;
    it.antennaM = f.antennaHeightM;
    it.fixes = f.fixCount;
    it.offset = f.startOffset;
    it.spread = SpreadOf(s.fixes, f.firstFix, f.fixCount);
    if (corrected.applied) {
      // A point is the mean of its occupation's epochs of the best class, not of them all.
      it.occupation = corrected.occupations[static_cast<std::size_t>(&f - s.features.data())];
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
      it.startUtc = survey::IsoUtc(s.fixes[f.firstFix].utc);
      it.endUtc = survey::IsoUtc(s.fixes[f.firstFix + f.fixCount - 1].utc);
    }
    Shape shape = Shape::kNone;
    if (f.fixCount > 0) {
      const auto c = chosen.find(f.startCode);
      if (c != chosen.end()) {
        shape = c->second;
      } else {
        shape = it.spread.farthestM <= o.togetherM ? Shape::kPoint : Shape::kLine;
      }
      const Shape wanted = shape;
      if (shape == Shape::kArea && f.fixCount < 3) shape = Shape::kLine;
      if (shape == Shape::kLine && f.fixCount < 2) shape = Shape::kPoint;
      if (shape != wanted) {
        reshaped.push_back("feature " + std::to_string(f.counter) + " \"" + f.name + "\" has " +
                           std::to_string(f.fixCount) + (f.fixCount == 1 ? " fix" : " fixes") +
                           ": written as a " + ShapeName(shape) + ", not an " + ShapeName(wanted));
      }
    }
    it.shape = shape;
    for (const survey::Attribute& a : f.attributes) {
      std::string& v = it.attributes[a.name];
      v = v.empty() ? a.value : v + "; " + a.value;
      if (std::find(attributeNames.begin(), attributeNames.end(), a.name) == attributeNames.end()) {
        attributeNames.push_back(a.name);
      }
    }
    if (shape != Shape::kNone) {
      if (!coords->Transform(it.spread.latDeg, it.spread.lonDeg, it.spread.heightM, it.mean)) {
        return Failed("PROJ cannot transform the position of feature " + std::to_string(f.counter) +
                      " into " + coords->Name());
      }
      if (shape == Shape::kLine || shape == Shape::kArea) {
        for (std::size_t i = f.firstFix; i < f.firstFix + f.fixCount; ++i) {
          Xyz p;
          if (!coords->Transform(s.fixes[i].latDeg, s.fixes[i].lonDeg, s.fixes[i].heightM, p)) {
            return Failed("PROJ cannot transform a fix of feature " + std::to_string(f.counter) +
                          " into " + coords->Name());
          }
          it.path.push_back(p);
        }
      }
    }
    items.push_back(std::move(it));
  }
  std::size_t actionsWithoutFix = 0;
  for (const survey::Action& a : s.actions) {
    Item it;
    it.shape = Shape::kAction;
    it.counter = a.counter;
    it.startCode = a.code;
    it.offset = a.offset;
    if (!a.fix) {
      ++actionsWithoutFix;
      continue;
    }
    const Fix& fix = s.fixes[*a.fix];
    it.fixes = 1;
    it.startUtc = it.endUtc = survey::IsoUtc(fix.utc);
    it.spread.latDeg = fix.latDeg;
    it.spread.lonDeg = fix.lonDeg;
    it.spread.heightM = fix.heightM;
    if (!coords->Transform(fix.latDeg, fix.lonDeg, fix.heightM, it.mean)) {
      return Failed("PROJ cannot transform the position of an action into " + coords->Name());
    }
    items.push_back(std::move(it));
  }

  // The columns: the fixed ones, then one per attribute name.
  const bool gpx = format == Format::kGpx;
  const bool csv = format == Format::kCsv;
  const bool dxf = format == Format::kDxf;
  FieldList columns(format);
  auto add = [&](const char* name, FieldType type) { columns.Add(name, type); };
  if (dxf) {
    add("Layer", FieldType::kString);
  } else {
    add("name", FieldType::kString);
    add("kind", FieldType::kString);
    add("counter", FieldType::kInteger);
    add("start_code", FieldType::kInteger);
    add("end_code", FieldType::kInteger);
    add("antenna_m", FieldType::kReal);
    add("start_utc", FieldType::kString);
    add("end_utc", FieldType::kString);
    add("fixes", FieldType::kInteger);
    add("sd_h_m", FieldType::kReal);
    add("sd_v_m", FieldType::kReal);
    add("height_ref", FieldType::kString);
    if (gpx) {
      add("time", FieldType::kDateTime);
      add("ele", FieldType::kReal);
    }
    if (csv) {
      add(coords->Geographic() ? "longitude" : "easting", FieldType::kReal);
      add(coords->Geographic() ? "latitude" : "northing", FieldType::kReal);
      add("height", FieldType::kReal);
    }
  }
  if (!dxf && corrected.applied) {
    for (const ppk::Column& c : ppk::OccupationColumns()) add(c.name, TypeOf(c.type));
  }
  const std::size_t fixedColumns = columns.fields.size();
  std::vector<std::string> attributeColumns;
  if (!dxf) {
    for (const std::string& a : attributeNames) {
      attributeColumns.push_back(columns.Add(a, FieldType::kString));
    }
  }
  const std::string heightRef =
      coords->Vertical() ? "as " + coords->Name() + " defines" : "above the WGS 84 ellipsoid";

  // The layers, as the format holds them.
  const std::string stem = fs::path(o.output).stem().string();
  std::vector<OutputLayer> layers;
  auto layerFor = [&](Shape shape) -> OutputLayer* {
    std::string name;
    GeometryType type = GeometryType::kAny;
    if (gpx) {
      if (shape == Shape::kNone) return nullptr;
      const bool point = shape == Shape::kPoint || shape == Shape::kAction;
      name = point ? "waypoints" : "routes";
      type = point ? GeometryType::kPoint : GeometryType::kLineString;
    } else if (!Info(format).manyLayers) {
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
      if (format == Format::kShapefile) name = stem + "_" + name;
    }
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
      l.options.push_back("STRING_QUOTING=IF_NEEDED");
    }
    if (format == Format::kGeoPackage) {
      l.options.push_back("DESCRIPTION=kvora features from " +
                          fs::path(o.input).filename().string() + "; heights " + heightRef);
    }
    layers.push_back(std::move(l));
    return &layers.back();
  };

  std::map<Shape, std::size_t> written;
  std::size_t notWritten = 0;
  for (const Item& it : items) {
    OutputLayer* layer = layerFor(it.shape);
    if (layer == nullptr) {
      ++notWritten;
      continue;
    }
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
      f.values = {DxfLayerName(it.shape == Shape::kAction ? "action " + std::to_string(it.startCode)
                                                          : it.name)};
    } else {
      const auto opt = [](const auto& v) -> FieldValue {
        if (v) return *v;
        return std::monostate{};
      };
      const auto text = [](const std::string& v) -> FieldValue {
        if (v.empty()) return std::monostate{};
        return v;
      };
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
                  it.shape == Shape::kNone ? FieldValue{} : FieldValue(heightRef)};
      if (gpx) {
        f.values.push_back(text(it.startUtc));
        f.values.push_back(it.shape == Shape::kNone ? FieldValue{} : FieldValue(it.mean.z));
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
      f.values.resize(fixedColumns);
      for (std::size_t i = 0; i < attributeNames.size(); ++i) {
        const auto a = it.attributes.find(attributeNames[i]);
        f.values.push_back(a == it.attributes.end() ? FieldValue{} : FieldValue(a->second));
      }
    }
    const Xyz labelAt = it.mean;
    const std::vector<FieldValue> values = f.values;
    layer->features.push_back(std::move(f));
    ++written[it.shape];
    // CAD: the name beside the geometry, as a text entity of the same layer.
    if (dxf && it.shape != Shape::kNone && !it.name.empty()) {
      OutputFeature label;
      label.geometry = Geometry{GeometryType::kPoint, {{labelAt}}};
      label.values = values;
      label.style = LabelStyle(it.name);
      layer->features.push_back(std::move(label));
    }
  }

  // A survey without features still gives a file that opens: its first layer, empty.
  if (layers.empty()) layerFor(Shape::kPoint);
  // One shapefile takes the name asked for; several are told apart by their layer.
  if (format == Format::kShapefile && layers.size() == 1) layers[0].name = stem;

  OutputDataset dataset;
  dataset.driver = Info(format).driver;
  dataset.crs = coords->Definition();
  dataset.layers = std::move(layers);
  if (gpx) dataset.options.push_back("GPX_USE_EXTENSIONS=YES");
  if (format == Format::kKml) dataset.options.push_back("NameField=name");
  if (format == Format::kGeoPackage) {
    dataset.metadata.push_back({"KVORA_SOURCE", fs::path(o.input).filename().string()});
    dataset.metadata.push_back({"KVORA_HEIGHTS", heightRef});
    if (corrected.applied) {
      dataset.metadata.push_back({"KVORA_PPK", corrected.engine + ", " + corrected.mode});
      dataset.metadata.push_back({"KVORA_PPK_OPTIONS", corrected.optionsText});
    }
  }
  const std::string fileName =
      format == Format::kShapefile ? std::string() : fs::path(o.output).filename().string();

  out << InputLine(o, s) << "\n";
  const Outcome w = WriteStaged(o, fileName, &dataset, nullptr, nullptr, out);
  if (w.status != 0) return w;
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  out << "features: " << s.features.size() << " ("
      << count(written[Shape::kPoint], "point", "points") << ", "
      << count(written[Shape::kLine], "line", "lines") << ", "
      << count(written[Shape::kArea], "area", "areas") << ", " << written[Shape::kNone]
      << " without position), other actions: " << written[Shape::kAction] << "\n";
  out << CoordinateLine(*coords, all.lonDeg, all.latDeg) << "\n";
  for (const std::string& l : corrected.lines) out << l << "\n";
  for (const Item& it : items) {
    if (it.shape == Shape::kNone) {
      out << "  note: feature " << it.counter << " \"" << it.name << "\" has no fixes"
          << (Info(format).noGeometry ? ": written without geometry" : ": not written") << "\n";
    }
  }
  for (const std::string& r : reshaped) out << "  note: " << r << "\n";
  if (notWritten != 0) {
    out << "  not written: " << notWritten << " without position (" << Info(format).name
        << " holds no feature without one)\n";
  }
  if (actionsWithoutFix != 0) {
    out << "  not written: " << actionsWithoutFix
        << " other actions in a file without fixes (no position to give them)\n";
  }
  if (dxf && !attributeNames.empty()) {
    out << "  note: DXF keeps names as text and layers, not attributes\n";
  }
  ProblemLines(s, out);
  return Outcome{};
}

}  // namespace kvora::exporting::gis
