// GDAL/OGR adapter. GDAL's own messages are kept from the terminal and come back as the one
// sentence of a failure.
#include "export/gis/ogr_output.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <cpl_vsi_virtual.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

namespace {

// GDAL's files go through a file system of ours: each export mounts its store as one folder
// under the prefix, and every call of GDAL's lands on the store's descriptors.
constexpr const char* kPrefix = "/vsikvora/";

class StoreHandle;

struct Mount {
  std::recursive_mutex mutex;
  FileStore* store = nullptr;
  std::string folder;                             // below the prefix: "7"
  std::string failure;                            // the first refusal, which ends the writing
  std::multimap<std::string, StoreHandle*> open;  // by file name
  bool swallow = false;                           // refusals kept from the driver
  // With `swallow`, what the disk refused, kept here so that the driver reads back what it
  // wrote: in write order, by file name. Only ever filled once the export has failed.
  std::map<std::string, std::vector<std::pair<vsi_l_offset, std::string>>> spilt;
};
Mount gMount;

// The file's length, with what was spilt past its end.
vsi_l_offset LengthOf(const std::string& name, const struct stat& st) {
  auto length = static_cast<vsi_l_offset>(st.st_size);
  const std::lock_guard lock(gMount.mutex);
  if (const auto it = gMount.spilt.find(name); it != gMount.spilt.end()) {
    for (const auto& [at, bytes] : it->second) length = std::max(length, at + bytes.size());
  }
  return length;
}

// Whatever the handles of the file `name` hold back reaches it, before anyone reads or measures.
void FlushAll(const std::string& name);
// What they read ahead is read again: the file changed.
void ForgetAll(const std::string& name);

// The name inside the mounted folder; empty for the folder itself, false when outside it.
bool Inside(const char* path, std::string& name) {
  std::string p = path;
  if (p.rfind(kPrefix, 0) == 0) p.erase(0, std::strlen(kPrefix));
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (gMount.store == nullptr || p.rfind(gMount.folder, 0) != 0) return false;
  if (p.size() == gMount.folder.size()) {
    name.clear();
    return true;
  }
  if (p[gMount.folder.size()] != '/') return false;
  name = p.substr(gMount.folder.size() + 1);
  return !name.empty() && name.find('/') == std::string::npos;
}

void Refused(const std::string& name, int e) {
  if (gMount.failure.empty()) {
    gMount.failure = "cannot write " + gMount.store->Path(name) + ": " + std::strerror(e);
  }
}

// Drivers write a few bytes at a time (a CSV a cell, a DXF a group): those are gathered here
// and written in large pieces, as a stdio buffer would, and given out before any read.
class StoreHandle final : public VSIVirtualHandle {
 public:
  StoreHandle(int fd, std::string name, bool append)
      : fd_(fd), name_(std::move(name)), append_(append) {
    const std::lock_guard lock(gMount.mutex);
    gMount.open.emplace(name_, this);
  }
  ~StoreHandle() override { StoreHandle::Close(); }
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  int Seek(vsi_l_offset offset, int whence) override {
    eof_ = false;
    if (whence == SEEK_SET) {
      at_ = offset;
    } else if (whence == SEEK_CUR) {
      at_ += offset;
    } else {
      FlushAll(name_);
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return -1;
      at_ = LengthOf(name_, st) + offset;
    }
    return 0;
  }
  vsi_l_offset Tell() override { return at_; }
  std::size_t Read(void* buffer, std::size_t size, std::size_t count) override {
    if (size == 0) return 0;
    FlushAll(name_);
    auto* to = static_cast<char*>(buffer);
    const std::size_t wanted = size * count;
    std::size_t got = 0;
    if (wanted < kHeld) {
      // Small reads (a DXF copying its entities back) from one large one.
      if (at_ < readAt_ || at_ + wanted > readAt_ + read_.size()) {
        read_.resize(kHeld);
        const std::size_t n = Get(at_, read_.data(), read_.size());
        read_.resize(n);
        readAt_ = at_;
      }
      if (at_ >= readAt_ && at_ < readAt_ + read_.size()) {
        got = std::min<std::size_t>(wanted, readAt_ + read_.size() - at_);
        std::memcpy(to, read_.data() + (at_ - readAt_), got);
      }
    } else {
      got = Get(at_, to, wanted);
    }
    at_ += got;
    if (got < wanted) eof_ = true;
    return got / size;
  }
  void Forget() { read_.clear(); }
  std::size_t Write(const void* buffer, std::size_t size, std::size_t count) override {
    if (size == 0) return 0;
    {
      const std::lock_guard lock(gMount.mutex);
      if (!gMount.failure.empty()) {
        if (gMount.swallow) {
          Give();
          Spill(at_, static_cast<const char*>(buffer), size * count);
          at_ += size * count;
        }
        return Refusal(count);
      }
    }
    const auto* from = static_cast<const char*>(buffer);
    const std::size_t wanted = size * count;
    if (append_) {
      // Rare (no driver of ours appends): written at once, at the end as it is now.
      FlushAll(name_);
      struct stat st {};
      if (::fstat(fd_, &st) == 0) at_ = LengthOf(name_, st);
    }
    if (!held_.empty() && at_ != heldAt_ + held_.size() && !Give()) return Refusal(count);
    if (append_ || wanted >= kHeld) {
      if (!Give() || !Put(at_, from, wanted)) return Refusal(count);
    } else {
      if (held_.empty()) heldAt_ = at_;
      held_.insert(held_.end(), from, from + wanted);
      if (held_.size() >= kHeld && !Give()) return Refusal(count);
    }
    at_ += wanted;
    return count;
  }
  int Eof() override { return eof_ ? 1 : 0; }
  int Flush() override { return Give() || gMount.swallow ? 0 : -1; }
  int Truncate(vsi_l_offset size) override {
    if (!Give()) return gMount.swallow ? 0 : -1;
    ForgetAll(name_);
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return 0;
    const int e = errno;
    const std::lock_guard lock(gMount.mutex);
    Refused(name_, e);
    return gMount.swallow ? 0 : -1;
  }
  int Close() override {
    if (closed_) return 0;
    closed_ = true;
    const bool given = Give();
    {
      const std::lock_guard lock(gMount.mutex);
      for (auto [it, end] = gMount.open.equal_range(name_); it != end; ++it) {
        if (it->second == this) {
          gMount.open.erase(it);
          break;
        }
      }
    }
    const int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return (given || gMount.swallow) && r == 0 ? 0 : -1;
  }

  // After a refusal: nothing more is written, and the driver is told so, unless it is one that
  // goes wrong on being told (GDAL's DXF writer overruns its stack): that one is told its
  // writes went through, and the export fails all the same.
  static std::size_t Refusal(std::size_t count) { return gMount.swallow ? count : 0; }

  // The bytes held back, written. False when the disk refused them (the refusal is kept).
  bool Give() {
    if (held_.empty()) return true;
    const bool ok = Put(heldAt_, held_.data(), held_.size());
    held_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kHeld = 64 * 1024;

  std::size_t Get(vsi_l_offset at, char* to, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::pread(fd_, to + got, count - got, static_cast<off_t>(at + got));
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    const std::lock_guard lock(gMount.mutex);
    if (const auto it = gMount.spilt.find(name_); it != gMount.spilt.end()) {
      for (const auto& [from, bytes] : it->second) {
        const vsi_l_offset begin = std::max(at, from);
        const vsi_l_offset end = std::min<vsi_l_offset>(at + count, from + bytes.size());
        if (begin >= end) continue;
        if (end - at > got) {
          std::memset(to + got, 0, static_cast<std::size_t>(end - at - got));
          got = static_cast<std::size_t>(end - at);
        }
        std::memcpy(to + (begin - at), bytes.data() + (begin - from),
                    static_cast<std::size_t>(end - begin));
      }
    }
    return got;
  }

  void Spill(vsi_l_offset at, const char* from, std::size_t count) {
    if (count > 0) gMount.spilt[name_].emplace_back(at, std::string(from, count));
  }

  bool Put(vsi_l_offset at, const char* from, std::size_t count) {
    ForgetAll(name_);
    while (count > 0) {
      const ssize_t n = ::pwrite(fd_, from, count, static_cast<off_t>(at));
      if (n > 0) {
        from += n;
        at += static_cast<vsi_l_offset>(n);
        count -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        const int e = n < 0 ? errno : EIO;
        const std::lock_guard lock(gMount.mutex);
        Refused(name_, e);
        if (gMount.swallow) Spill(at, from, count);
        return false;
      }
    }
    return true;
  }

  int fd_;  // our own duplicate: the store may drop its file while GDAL holds it open
  std::string name_;
  bool append_;
  vsi_l_offset at_ = 0;
  bool eof_ = false;
  std::vector<char> held_;
  vsi_l_offset heldAt_ = 0;
  std::vector<char> read_;  // read ahead, from readAt_
  vsi_l_offset readAt_ = 0;
  bool closed_ = false;
};

void ForgetAll(const std::string& name) {
  const std::lock_guard lock(gMount.mutex);
  for (auto [it, end] = gMount.open.equal_range(name); it != end; ++it) it->second->Forget();
}

void FlushAll(const std::string& name) {
  const std::lock_guard lock(gMount.mutex);
  for (auto [it, end] = gMount.open.equal_range(name); it != end; ++it) it->second->Give();
}

class StoreFileSystem final : public VSIFilesystemHandler {
 public:
  VSIVirtualHandle* Open(const char* path, const char* access, bool, CSLConstList) override {
    const std::lock_guard lock(gMount.mutex);
    std::string name;
    if (!Inside(path, name) || name.empty()) {
      errno = ENOENT;
      return nullptr;
    }
    const std::string mode = access;
    const bool append = mode.find('a') != std::string::npos;
    int fd = gMount.store->Find(name);
    if (mode.find('w') != std::string::npos || (append && fd < 0)) {
      std::string error;
      fd = gMount.store->Create(name, error);
      if (fd < 0) {
        // Refused, but not to the driver (GDAL's DXF writer does not look): a handle that
        // takes nothing, and the export fails with this.
        if (gMount.failure.empty()) gMount.failure = error;
        return new StoreHandle(-1, name, append);
      }
    }
    if (fd < 0) {
      errno = ENOENT;
      return nullptr;
    }
    const int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return nullptr;
    return new StoreHandle(mine, name, append);
  }
  int Stat(const char* path, VSIStatBufL* out, int) override {
    const std::lock_guard lock(gMount.mutex);
    std::string name;
    std::memset(out, 0, sizeof *out);
    if (!Inside(path, name)) {
      errno = ENOENT;
      return -1;
    }
    if (name.empty()) {
      out->st_mode = S_IFDIR | 0755;
      return 0;
    }
    FlushAll(name);
    struct stat st {};
    const int fd = gMount.store->Find(name);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      errno = ENOENT;
      return -1;
    }
    out->st_mode = S_IFREG | 0644;
    out->st_size = static_cast<decltype(out->st_size)>(LengthOf(name, st));
    out->st_mtime = st.st_mtime;
    return 0;
  }
  int Unlink(const char* path) override {
    const std::lock_guard lock(gMount.mutex);
    std::string name;
    if (!Inside(path, name) || name.empty() || !gMount.store->Remove(name)) {
      errno = ENOENT;
      return -1;
    }
    return 0;
  }
  int Mkdir(const char* path, long) override {
    const std::lock_guard lock(gMount.mutex);
    std::string name;
    if (Inside(path, name) && name.empty()) return 0;
    errno = EACCES;
    return -1;
  }
  char** ReadDirEx(const char* path, int) override {
    const std::lock_guard lock(gMount.mutex);
    std::string name;
    if (!Inside(path, name) || !name.empty()) return nullptr;
    CPLStringList list;
    for (const std::string& n : gMount.store->Names()) list.AddString(n.c_str());
    return list.StealList();
  }
};

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] { VSIFileManager::InstallHandler(kPrefix, new StoreFileSystem); });
}

}  // namespace

bool WriteDatasetInto(OutputDataset& dataset, const std::string& fileName, FileStore& store,
                      std::string& error) {
  RegisterOnce();
  InstallOnce();
  // One export at a time is mounted; GDAL may call from threads of its own meanwhile.
  static std::mutex exports;
  const std::lock_guard one(exports);
  static unsigned next = 0;
  {
    const std::lock_guard lock(gMount.mutex);
    gMount.store = &store;
    gMount.folder = std::to_string(::getpid()) + "-" + std::to_string(next++);
    gMount.failure.clear();
    gMount.swallow = dataset.driver == "DXF";
    gMount.spilt.clear();
  }
  const std::string folder = kPrefix + gMount.folder;
  dataset.path = fileName.empty() ? folder : folder + "/" + fileName;
  // GeoPackage's spatial index built once at the close, not by a thread of its own as features
  // come: that one commits in thousands of small transactions, each with a journal of its own
  // on the disk (43,000 at 12 h, twice the processor time), and the index is the same.
  const CPLConfigOptionSetter oneIndex("OGR_GPKG_ALLOW_THREADED_RTREE", "NO", false);
  bool ok = WriteDataset(dataset, error);
  {
    const std::lock_guard lock(gMount.mutex);
    for (const auto& [name, handle] : gMount.open) handle->Give();  // one GDAL left open
    if (!gMount.failure.empty()) {
      // The system's reason, not what the driver made of it.
      error = gMount.failure;
      ok = false;
    }
    gMount.store = nullptr;
    gMount.spilt.clear();
  }
  if (ok && store.Names().empty()) {
    error = "GDAL wrote no file for " + dataset.driver;
    ok = false;
  }
  return ok;
}

}  // namespace kvora::exporting::gis
