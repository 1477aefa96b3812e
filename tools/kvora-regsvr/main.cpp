// kvora-regsvr: registers an in-process COM server (libComKVORAax.so) in the registry hive by
// calling its DllRegisterServer, or unregisters it with DllUnregisterServer, as regsvr tools
// do; --info lists the library's resources (version block, string table) without loading it.
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"
#include "control/shell/library_resources.hpp"
#include "platform/com/activation.hpp"
#include "platform/com/hive.hpp"
#include "platform/com/hresult.hpp"

namespace com = kvora::com;

namespace {

// The exit statuses regsvr tools use.
// The family's statuses: a library that will not load or register is work that failed; a
// command line or a library file that cannot be read is the caller's to mend.
constexpr int kExitOk = kvora::tools::kExitOk;
constexpr int kExitBadArguments = kvora::tools::kExitUsage;
constexpr int kExitUnreadable = kvora::tools::kExitUsage;
constexpr int kExitCannotLoad = kvora::tools::kExitFailure;
constexpr int kExitNoEntryPoint = kvora::tools::kExitFailure;
constexpr int kExitEntryPointFailed = kvora::tools::kExitFailure;

const char* StatusName(com::HRESULT hr) {
  switch (hr) {
    case com::E_FAIL:
      return "E_FAIL";
    case com::E_OUTOFMEMORY:
      return "E_OUTOFMEMORY";
    case com::E_UNEXPECTED:
      return "E_UNEXPECTED";
    case com::E_ACCESSDENIED:
      return "E_ACCESSDENIED";
    case com::REGDB_E_WRITEREGDB:
      return "REGDB_E_WRITEREGDB: the registry hive cannot be read or written";
    case com::REGDB_E_READREGDB:
      return "REGDB_E_READREGDB: the registry hive cannot be read";
    case com::DISP_E_EXCEPTION:
      return "DISP_E_EXCEPTION: the library's registration script is malformed";
    default:
      return "failure";
  }
}

int ShowInfo(const std::string& library) {
  std::string error;
  const auto resources = kvora::control::shell::ReadLibraryResources(library, &error);
  if (!resources) {
    std::fprintf(stderr, "kvora-regsvr: %s\n", error.c_str());
    return kExitUnreadable;
  }
  for (const auto& [name, value] : resources->entries) {
    // Scripts are long and span lines: say how long instead.
    if (name.rfind("registry/", 0) == 0) {
      std::printf("%s: registration script, %zu bytes\n", name.c_str(), value.size());
    } else {
      std::printf("%s: %s\n", name.c_str(), value.c_str());
    }
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kvora-regsvr: registers an in-process COM server library in the kvora registry hive by\n"
      "calling its DllRegisterServer export, or with -u unregisters it through\n"
      "DllUnregisterServer. The hive is $KVORA_REGISTRY, else\n"
      "$XDG_CONFIG_HOME/kvora/classes.reg (or ~/.config/kvora/classes.reg); --registry\n"
      "overrides it.\n\n"
      "Exit status: 0 done, 1 the library cannot be loaded, lacks the entry point or the entry\n"
      "point reported a failure, 2 wrong command line or a library file that cannot be read.",
      "kvora-regsvr"};
  kvora::tools::AddVersionFlag(app, "kvora-regsvr");
  std::string library;
  std::string registry;
  bool unregister = false;
  bool quiet = false;
  bool info = false;
  app.add_option("LIBRARY", library, "The server library, e.g. libComKVORAax.so")->required();
  auto* unregisterFlag =
      app.add_flag("-u,--unregister", unregister, "Unregister instead of registering");
  app.add_option("--registry", registry,
                 "The registry hive file to work on (sets KVORA_REGISTRY "
                 "for the library)");
  app.add_flag("-s,--silent", quiet, "Print nothing on success");
  app.add_flag("--info", info,
               "List the library's resources (version block, string table, registration script) "
               "read from the file, without loading or registering it")
      ->excludes(unregisterFlag);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kvora-regsvr: %s\nRun kvora-regsvr --help for the options.\n", e.what());
    return kExitBadArguments;
  }

  if (info) return ShowInfo(library);

  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec)) {
    std::fprintf(stderr, "kvora-regsvr: %s: no such library file\n", library.c_str());
    return kExitUnreadable;
  }
  if (!registry.empty()) ::setenv("KVORA_REGISTRY", registry.c_str(), 1);
  const std::string hive = com::DefaultRegistryPath();
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";

  std::string error;
  const com::HRESULT hr = com::CallServerRegistration(library, unregister, &error);
  if (hr == com::CO_E_DLLNOTFOUND) {
    std::fprintf(stderr, "kvora-regsvr: %s\n", error.c_str());
    return kExitCannotLoad;
  }
  if (hr == com::CO_E_ERRORINDLL) {
    std::fprintf(stderr, "kvora-regsvr: %s\n", error.c_str());
    return kExitNoEntryPoint;
  }
  if (com::Failed(hr)) {
    std::fprintf(stderr, "kvora-regsvr: %s in %s failed with 0x%08X (%s); hive %s\n", entry,
                 library.c_str(), static_cast<unsigned>(hr), StatusName(hr), hive.c_str());
    return kExitEntryPointFailed;
  }
  if (!quiet) {
    std::printf("kvora-regsvr: %s in %s succeeded; hive %s\n", entry, library.c_str(),
                hive.c_str());
  }
  return kExitOk;
}
