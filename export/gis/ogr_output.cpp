// GDAL/OGR adapter. GDAL's own messages are kept from the terminal and come back as the one
// sentence of a failure.
#include "export/gis/ogr_output.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace kvora::exporting::gis {

namespace {

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// GDAL's messages go nowhere while we work; the last error is read when something fails.
class QuietErrors {
 public:
  QuietErrors() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietErrors() { CPLPopErrorHandler(); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
};

std::string GdalSays() {
  const char* m = CPLGetLastErrorMsg();
  return m != nullptr && *m != '\0' ? std::string(": ") + m : std::string();
}

class Options {
 public:
  explicit Options(const std::vector<std::string>& list) {
    for (const std::string& o : list) list_ = CSLAddString(list_, o.c_str());
  }
  ~Options() { CSLDestroy(list_); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  char** get() const { return list_; }

 private:
  char** list_ = nullptr;
};

OGRwkbGeometryType WkbType(GeometryType t, bool z) {
  switch (t) {
    case GeometryType::kNone:
      return wkbNone;
    case GeometryType::kPoint:
      return z ? wkbPoint25D : wkbPoint;
    case GeometryType::kLineString:
      return z ? wkbLineString25D : wkbLineString;
    case GeometryType::kPolygon:
      return z ? wkbPolygon25D : wkbPolygon;
    case GeometryType::kMultiLineString:
      return z ? wkbMultiLineString25D : wkbMultiLineString;
    case GeometryType::kAny:
      return wkbUnknown;
  }
  return wkbUnknown;
}

OGRFieldType OgrType(FieldType t) {
  switch (t) {
    case FieldType::kString:
      return OFTString;
    case FieldType::kInteger:
      return OFTInteger;
    case FieldType::kReal:
      return OFTReal;
    case FieldType::kDateTime:
      return OFTDateTime;
  }
  return OFTString;
}

void AddPosition(OGRSimpleCurve& curve, const Xyz& p, bool z) {
  if (z) {
    curve.addPoint(p.x, p.y, p.z);
  } else {
    curve.addPoint(p.x, p.y);
  }
}

std::unique_ptr<OGRGeometry> MakeGeometry(const Geometry& g, bool z) {
  switch (g.type) {
    case GeometryType::kNone:
    case GeometryType::kAny:
      return nullptr;
    case GeometryType::kPoint: {
      if (g.parts.empty() || g.parts[0].empty()) return nullptr;
      const Xyz& p = g.parts[0][0];
      return z ? std::make_unique<OGRPoint>(p.x, p.y, p.z) : std::make_unique<OGRPoint>(p.x, p.y);
    }
    case GeometryType::kLineString: {
      auto line = std::make_unique<OGRLineString>();
      if (!g.parts.empty()) {
        for (const Xyz& p : g.parts[0]) AddPosition(*line, p, z);
      }
      return line;
    }
    case GeometryType::kPolygon: {
      auto ring = std::make_unique<OGRLinearRing>();
      if (!g.parts.empty()) {
        for (const Xyz& p : g.parts[0]) AddPosition(*ring, p, z);
      }
      ring->closeRings();
      auto polygon = std::make_unique<OGRPolygon>();
      polygon->addRingDirectly(ring.release());
      return polygon;
    }
    case GeometryType::kMultiLineString: {
      auto multi = std::make_unique<OGRMultiLineString>();
      for (const std::vector<Xyz>& part : g.parts) {
        auto line = std::make_unique<OGRLineString>();
        for (const Xyz& p : part) AddPosition(*line, p, z);
        multi->addGeometryDirectly(line.release());
      }
      return multi;
    }
  }
  return nullptr;
}

void SetValue(OGRFeature& f, int index, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    f.SetField(index, s->c_str());
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    f.SetField(index, static_cast<int>(*i));
  } else if (const auto* d = std::get_if<double>(&v)) {
    f.SetField(index, *d);
  } else {
    f.SetFieldNull(index);
  }
}

// A layer made, with where each of its fields went.
struct MadeLayer {
  OGRLayer* layer = nullptr;
  std::string name;
  std::vector<int> index;  // of each field in the layer; -1: refused
};

bool CreateLayer(GDALDataset& ds, const OutputLayer& l, OGRSpatialReference* srs, bool z,
                 MadeLayer& made, std::string& error) {
  const Options options(l.options);
  OGRLayer* layer = ds.CreateLayer(l.name.c_str(), l.type == GeometryType::kNone ? nullptr : srs,
                                   WkbType(l.type, z), options.get());
  if (layer == nullptr) {
    error = "GDAL cannot create layer \"" + l.name + "\"" + GdalSays();
    return false;
  }
  for (const auto& [key, value] : l.metadata) layer->SetMetadataItem(key.c_str(), value.c_str());
  made.layer = layer;
  made.name = l.name;
  for (const FieldDefinition& d : l.fields) {
    // Formats with a fixed schema (DXF, the standard GPX fields) have some fields already and
    // refuse others: values of a refused field are left out, which the caller knows of.
    int at = layer->GetLayerDefn()->GetFieldIndex(d.name.c_str());
    if (at < 0) {
      OGRFieldDefn field(d.name.c_str(), OgrType(d.type));
      if (layer->CreateField(&field) == OGRERR_NONE) {
        at = layer->GetLayerDefn()->GetFieldIndex(d.name.c_str());
      }
    }
    made.index.push_back(at);
  }
  CPLErrorReset();
  return true;
}

bool WriteFeature(const MadeLayer& l, const OutputFeature& of, OGRSpatialReference* srs, bool z,
                  std::string& error) {
  std::unique_ptr<OGRFeature> f(OGRFeature::CreateFeature(l.layer->GetLayerDefn()));
  for (std::size_t i = 0; i < of.values.size() && i < l.index.size(); ++i) {
    if (l.index[i] >= 0) SetValue(*f, l.index[i], of.values[i]);
  }
  if (std::unique_ptr<OGRGeometry> g = MakeGeometry(of.geometry, z)) {
    if (srs != nullptr) g->assignSpatialReference(srs);
    f->SetGeometryDirectly(g.release());
  }
  if (!of.style.empty()) f->SetStyleString(of.style.c_str());
  if (l.layer->CreateFeature(f.get()) != OGRERR_NONE) {
    error = "GDAL cannot write a feature of layer \"" + l.name + "\"" + GdalSays();
    return false;
  }
  return true;
}

class LayersWriter final : public FeatureWriter {
 public:
  LayersWriter(const std::vector<MadeLayer>& layers, OGRSpatialReference* srs, bool z)
      : layers_(layers), srs_(srs), z_(z) {}
  bool Add(std::size_t layer, const OutputFeature& feature, std::string& error) override {
    if (layer >= layers_.size()) {
      error = "no layer " + std::to_string(layer) + " to write into";
      return false;
    }
    return WriteFeature(layers_[layer], feature, srs_, z_, error);
  }

 private:
  const std::vector<MadeLayer>& layers_;
  OGRSpatialReference* srs_;
  bool z_;
};

}  // namespace

bool CanWrite(const std::string& driver) {
  RegisterOnce();
  GDALDriver* d = GetGDALDriverManager()->GetDriverByName(driver.c_str());
  return d != nullptr && d->GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
}

bool WriteDataset(const OutputDataset& dataset, std::string& error) {
  RegisterOnce();
  const QuietErrors quiet;
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(dataset.driver.c_str());
  if (driver == nullptr) {
    error = "this GDAL has no " + dataset.driver + " driver";
    return false;
  }
  OGRSpatialReference srs;
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  const bool hasSrs = !dataset.crs.empty();
  if (hasSrs && srs.SetFromUserInput(dataset.crs.c_str()) != OGRERR_NONE) {
    error = "GDAL does not take the coordinate reference system " + dataset.crs + GdalSays();
    return false;
  }
  const Options options(dataset.options);
  GDALDataset* ds = driver->Create(dataset.path.c_str(), 0, 0, 0, GDT_Unknown, options.get());
  if (ds == nullptr) {
    error = "GDAL cannot create " + dataset.path + GdalSays();
    return false;
  }
  for (const auto& [key, value] : dataset.metadata) ds->SetMetadataItem(key.c_str(), value.c_str());
  bool ok = true;
  const bool transaction = ds->StartTransaction() == OGRERR_NONE;
  OGRSpatialReference* layerSrs = hasSrs ? &srs : nullptr;
  std::vector<MadeLayer> made(dataset.layers.size());
  for (std::size_t k = 0; ok && k < dataset.layers.size(); ++k) {
    const OutputLayer& l = dataset.layers[k];
    ok = CreateLayer(*ds, l, layerSrs, dataset.hasZ, made[k], error);
    for (std::size_t i = 0; ok && i < l.features.size(); ++i) {
      ok = WriteFeature(made[k], l.features[i], layerSrs, dataset.hasZ, error);
    }
  }
  if (ok && dataset.stream) {
    // Drivers that make a layer's table at its first feature (GeoPackage) make them now, so that
    // the layers keep their order whichever is written into first.
    if (made.size() > 1) {
      for (const MadeLayer& l : made) l.layer->SyncToDisk();
    }
    LayersWriter writer(made, layerSrs, dataset.hasZ);
    ok = dataset.stream(writer, error);
  }
  if (transaction && ok && ds->CommitTransaction() != OGRERR_NONE) {
    error = "GDAL cannot finish " + dataset.path + GdalSays();
    ok = false;
  }
  CPLErrorReset();
  GDALClose(ds);
  if (ok && CPLGetLastErrorType() >= CE_Failure) {
    error = "GDAL cannot finish " + dataset.path + GdalSays();
    ok = false;
  }
  return ok;
}

bool WriteDatasetInMemory(OutputDataset& dataset, const std::string& fileName,
                          std::vector<MemoryFile>& files, std::string& folder, std::string& error) {
  files.clear();
  static std::atomic<unsigned> next{0};
  folder = "/vsimem/kvora-export-" + std::to_string(::getpid()) + "-" +
           std::to_string(next.fetch_add(1));
  if (VSIMkdir(folder.c_str(), 0755) != 0) {
    error = "GDAL cannot make its memory folder " + folder;
    return false;
  }
  dataset.path = fileName.empty() ? folder : folder + "/" + fileName;
  bool ok = WriteDataset(dataset, error);
  // The DXF is rewritten afterwards (its units): copied whatever its size.
  const bool copyAll = dataset.driver == "DXF";
  constexpr vsi_l_offset kCopiedUpTo = vsi_l_offset{1} << 20;
  if (ok) {
    char** names = VSIReadDir(folder.c_str());
    for (char** n = names; n != nullptr && *n != nullptr; ++n) {
      const std::string name = *n;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "/" + name;
      VSIStatBufL st{};
      if (VSIStatL(path.c_str(), &st) != 0 || !VSI_ISREG(st.st_mode)) continue;
      vsi_l_offset length = 0;
      const GByte* bytes = VSIGetMemFileBuffer(path.c_str(), &length, FALSE);
      if (bytes == nullptr && length != 0) {
        error = "GDAL lost " + name + " from memory";
        ok = false;
        break;
      }
      MemoryFile file{name, {}, {}};
      if (copyAll || length <= kCopiedUpTo) {
        file.bytes.assign(bytes, bytes + length);
      } else {
        file.kept = std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length));
      }
      files.push_back(std::move(file));
    }
    CSLDestroy(names);
  }
  std::sort(files.begin(), files.end(),
            [](const MemoryFile& a, const MemoryFile& b) { return a.name < b.name; });
  if (ok && files.empty()) {
    error = "GDAL wrote no file for " + dataset.driver;
    ok = false;
  }
  return ok;
}

void RemoveMemoryFolder(const std::string& folder) {
  if (!folder.empty()) VSIRmdirRecursive(folder.c_str());
}

bool WriteDatasetInMemory(OutputDataset& dataset, const std::string& fileName,
                          std::vector<MemoryFile>& files, std::string& error) {
  std::string folder;
  bool ok = WriteDatasetInMemory(dataset, fileName, files, folder, error);
  // Every file as bytes of its own before the folder goes.
  for (MemoryFile& f : files) {
    if (!f.kept.empty()) f.bytes.assign(f.kept.begin(), f.kept.end());
    f.kept = {};
  }
  RemoveMemoryFolder(folder);
  if (!ok) files.clear();
  return ok;
}

}  // namespace kvora::exporting::gis
