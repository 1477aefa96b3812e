// What the tests that run gpsd's own programs share: whether a peer is installed, gpspipe's JSON
// lines, and the first report of a class.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kvora::live::testing {

inline bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

/// The JSON objects of a client's output, one a line; other lines are left out.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

/// The first report of a class with at least `minMode` that holds every member named.
inline const nlohmann::json* First(const std::vector<nlohmann::json>& lines, const char* cls,
                                   int minMode = 0,
                                   std::initializer_list<const char*> members = {}) {
  for (const nlohmann::json& j : lines) {
    if (j.value("class", "") != cls || j.value("mode", 0) < minMode) continue;
    bool all = true;
    for (const char* m : members) all = all && j.contains(m);
    if (all) return &j;
  }
  return nullptr;
}

}  // namespace kvora::live::testing
