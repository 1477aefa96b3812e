// Writing vector data sets on GDAL/OGR: layers of features with fields and geometries, in any
// driver GDAL has. The one file that speaks to GDAL; what each format wants is decided by the
// callers, which describe the data set completely before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "export/gis/coordinates.hpp"

namespace kvora::exporting::gis {

/// kDateTime takes its value as ISO 8601 text ("2026-12-20T03:17:42Z").
enum class FieldType { kString, kInteger, kReal, kDateTime };

struct FieldDefinition {
  std::string name;
  FieldType type = FieldType::kString;
};

/// A field's value: nothing (null), text, a whole number or a real number.
/// Whole numbers are 32-bit in the files (counters, codes, counts).
using FieldValue = std::variant<std::monostate, std::string, std::int64_t, double>;

enum class GeometryType { kNone, kPoint, kLineString, kPolygon, kMultiLineString, kAny };

struct Geometry {
  GeometryType type = GeometryType::kNone;
  /// kPoint: one part of one position; kLineString: one part; kPolygon: the outer ring, not
  /// closed (the writer closes it); kMultiLineString: one part per line.
  std::vector<std::vector<Xyz>> parts;
};

struct OutputFeature {
  Geometry geometry;
  std::vector<FieldValue> values;  ///< in the order of the layer's fields
  std::string style;               ///< OGR feature style, e.g. a label for CAD formats
};

struct OutputLayer {
  std::string name;
  GeometryType type = GeometryType::kAny;
  std::vector<FieldDefinition> fields;
  std::vector<OutputFeature> features;
  std::vector<std::string> options;  ///< layer creation options, "KEY=VALUE"
  std::vector<std::pair<std::string, std::string>> metadata;
};

/// Writes features into the layers of a data set being made, one at a time.
class FeatureWriter {
 public:
  virtual ~FeatureWriter() = default;
  /// Into the layer at `layer` of OutputDataset::layers. False with one sentence.
  virtual bool Add(std::size_t layer, const OutputFeature& feature, std::string& error) = 0;
};

struct OutputDataset {
  std::string driver;  ///< GDAL's short name: "GPKG", "ESRI Shapefile", ...
  std::string path;
  std::vector<std::string> options;  ///< data set creation options
  std::string crs;                   ///< as Coordinates::Definition gives it; empty: none
  bool hasZ = true;
  std::vector<OutputLayer> layers;
  std::vector<std::pair<std::string, std::string>> metadata;
  /// When given: once every layer is made (with its `features`), writes the rest feature by
  /// feature, so that an export need not hold them all. False with one sentence.
  std::function<bool(FeatureWriter&, std::string&)> stream;
};

/// Whether this GDAL build can create data sets with the driver.
bool CanWrite(const std::string& driver);

/// Writes the whole data set. False with one sentence in `error` (what GDAL said) on failure;
/// what was created is then left for the caller to remove.
bool WriteDataset(const OutputDataset& dataset, std::string& error);

/// The files a driver makes, kept by the caller: GDAL sees them as one folder of its own and
/// reads and writes them through descriptors the store gives, so nothing is held in memory and
/// nothing is named before the caller says so.
class FileStore {
 public:
  virtual ~FileStore() = default;
  /// A new empty file `name`, in place of any of that name: a descriptor open for reading and
  /// writing, kept by the store. -1 with one sentence.
  virtual int Create(const std::string& name, std::string& error) = 0;
  /// The descriptor of the file `name`, -1 when there is none.
  virtual int Find(const std::string& name) const = 0;
  /// Forgets the file `name`; false when there is none.
  virtual bool Remove(const std::string& name) = 0;
  /// The files, sorted by name.
  virtual std::vector<std::string> Names() const = 0;
  /// The path the user will know the file `name` by, for messages.
  virtual std::string Path(const std::string& name) const = 0;
};

/// Writes the data set into `store`: as `fileName`, or as the folder itself when `fileName` is
/// empty (drivers that write a file per layer). Every write GDAL makes is checked here, whatever
/// the driver does with a refusal: the first one fails the data set with the system's reason,
/// and no later write is made. GDAL's DXF writer is not told (it overruns its stack reading back
/// a header the disk refused); what it wrote after the refusal is kept for it to read back
/// until it closes. False with one sentence.
bool WriteDatasetInto(OutputDataset& dataset, const std::string& fileName, FileStore& store,
                      std::string& error);

}  // namespace kvora::exporting::gis
