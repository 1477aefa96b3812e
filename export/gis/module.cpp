// Finding and opening the GIS module. Its place follows from the program's own path, as the
// kernel tells it: not from argv[0] or the environment, which whoever starts the program sets.
#include "export/gis/module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "kvora_version.hpp"

namespace kvora::exporting::gis {

namespace fs = std::filesystem;

namespace {

std::string DlError() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

const ModuleEntry* Open(const fs::path& path, std::string& error) {
  ::dlerror();
  // Never closed: GDAL keeps state until the process ends. Bound lazily, as the program is:
  // binding all of the module's symbols up front adds some 5 ms to every export.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    error = "cannot load the GIS module " + path.string() + ": " + DlError();
    return nullptr;
  }
  void* symbol = ::dlsym(handle, kModuleSymbol);
  ModuleFunction get = nullptr;
  static_assert(sizeof(get) == sizeof(symbol));
  std::memcpy(&get, &symbol, sizeof(get));
  const ModuleEntry* entry = get != nullptr ? get() : nullptr;
  if (entry == nullptr || entry->version == nullptr || std::strcmp(entry->version, kVersion) != 0 ||
      entry->layout != ModuleLayout()) {
    error = path.string() + " is not the GIS module of this kvora-export " + kVersion +
            ": install the program and its module from one build";
    return nullptr;
  }
  return entry;
}

}  // namespace

const ModuleEntry* OpenModule(std::string& error) {
  static const ModuleEntry* opened = nullptr;
  if (opened != nullptr) return opened;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = std::string("cannot tell where kvora-export is (/proc/self/exe: ") + ec.message() +
            "), so not where its GIS module " + kModuleFile + " is";
    return nullptr;
  }
  const fs::path beside = program.parent_path() / kModuleFile;
  const fs::path installed =
      (program.parent_path() / KVORA_GIS_MODULE_DIR / kModuleFile).lexically_normal();
  for (const fs::path& p : {beside, installed}) {
    if (!fs::exists(p, ec)) continue;
    opened = Open(p, error);
    return opened;
  }
  error = std::string("the GIS module ") + kModuleFile + " is missing: not at " + beside.string() +
          " nor at " + installed.string() + " (it is installed with kvora-export)";
  return nullptr;
}

}  // namespace kvora::exporting::gis
