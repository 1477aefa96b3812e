// Reading exported files back with OGR, and PROJ's own cs2cs as the oracle for coordinates.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "export/gis/coordinates.hpp"
#include "platform/kernel/ascii.hpp"
#include "tests/e2e/process.hpp"

namespace kvora::exporting::testing {

using gis::Xyz;

struct ReadFeature {
  std::string layer;
  OGRwkbGeometryType type = wkbNone;  ///< flattened
  std::vector<std::vector<Xyz>> parts;
  std::map<std::string, std::string> fields;  ///< by lower-case name; null fields left out
  std::string style;

  std::string Field(const std::string& name) const {
    // GPX keeps fields beyond its own as extensions, read back as "ogr_" + name.
    auto it = fields.find(name);
    if (it == fields.end()) it = fields.find("ogr_" + name);
    return it == fields.end() ? std::string() : it->second;
  }
};

inline void AddCurve(const OGRSimpleCurve& c, std::vector<std::vector<Xyz>>& parts) {
  std::vector<Xyz> part;
  for (int i = 0; i < c.getNumPoints(); ++i) part.push_back(Xyz{c.getX(i), c.getY(i), c.getZ(i)});
  parts.push_back(std::move(part));
}

/// Every feature of every layer of the data set at `path` (a file or a folder of shapefiles).
inline std::vector<ReadFeature> ReadBack(const std::string& path) {
  GDALAllRegister();
  std::vector<ReadFeature> out;
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  if (!ds) return out;
  for (OGRLayer* layer : ds->GetLayers()) {
    for (const auto& f : *layer) {
      ReadFeature r;
      r.layer = layer->GetName();
      if (f->GetStyleString() != nullptr) r.style = f->GetStyleString();
      for (int i = 0; i < f->GetFieldCount(); ++i) {
        if (f->IsFieldSetAndNotNull(i)) {
          r.fields[platform::AsciiLower(f->GetFieldDefnRef(i)->GetNameRef())] =
              f->GetFieldAsString(i);
        }
      }
      if (const OGRGeometry* g = f->GetGeometryRef(); g != nullptr && !g->IsEmpty()) {
        r.type = wkbFlatten(g->getGeometryType());
        switch (r.type) {
          case wkbPoint: {
            const auto* p = g->toPoint();
            r.parts.push_back({Xyz{p->getX(), p->getY(), p->getZ()}});
            break;
          }
          case wkbLineString:
            AddCurve(*g->toLineString(), r.parts);
            break;
          case wkbPolygon:
            AddCurve(*g->toPolygon()->getExteriorRing(), r.parts);
            break;
          case wkbMultiLineString:
            for (const OGRLineString* l : *g->toMultiLineString()) AddCurve(*l, r.parts);
            break;
          default:
            break;
        }
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

/// cs2cs with `from` and `to` on one position given in `from`'s own axis order; the three
/// output values in `to`'s own axis order (latitude first for EPSG geographic CRS).
inline std::vector<double> Cs2cs(const std::string& from, const std::string& to, double a, double b,
                                 double c) {
  e2e::TempDir dir;
  char line[128];
  std::snprintf(line, sizeof line, "%.12f %.12f %.6f\n", a, b, c);
  e2e::WriteText(dir.File("in"), line);
  e2e::Process p;
  // cs2cs reads standard input: a shell gives it the file, nothing from outside goes in it.
  const std::string command = "cs2cs -f %.10f " + from + " " + to + " < " + dir.File("in");
  if (!p.Start({"/bin/sh", "-c", command}, {}, dir.File("out"), dir.File("err"))) return {};
  if (p.Wait(30) != 0) return {};
  std::istringstream in(e2e::ReadText(dir.File("out")));
  std::vector<double> v(3);
  in >> v[0] >> v[1] >> v[2];
  if (!in) return {};
  return v;
}

}  // namespace kvora::exporting::testing
