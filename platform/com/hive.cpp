// The hive in memory and in its file. The file is always rewritten whole: hives are small, and
// a whole rewrite is what makes the rename atomic.
#include "platform/com/hive.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvora::com {

namespace {

// Keeps a tree of case-insensitively named keys and typed values, and moves it between memory, a
// line-based text form and a file. Lookups and edits split a path and walk down from the root
// node. ToText and FromText are a matched pair, so a change to the escaping or layout of one needs
// the same change in the other. Loading reads a bounded file and parses it, while saving writes a
// temporary file and renames it over the old one. UpdateHiveFile ties these together, holding the
// lock through load, edit and save.
char Fold(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool IsControl(char c) noexcept {
  // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
  // characters without this cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

bool IsValidKeyName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxKeyNameBytes) return false;
  for (const char c : name) {
    // Key names go into the file unescaped, so a line feed would split the section line and a
    // backslash would read as another level.
    if (c == '\\' || IsControl(c)) return false;
  }
  return true;
}

namespace {

bool ValidText(std::string_view text) noexcept { return text.find('\0') == std::string_view::npos; }

// Splits "A\B\C" into its parts; false for an empty part, a bad name or too deep a path.
bool SplitPath(std::string_view path, std::vector<std::string_view>& parts) {
  parts.clear();
  // The empty path gives no parts, which makes Find and Make return the root itself.
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    // At the last part end is npos; the count is then huge and substr cuts it down to the rest of
    // the path. "CLSID\X" gives "CLSID" and then "X".
    const std::string_view part = path.substr(start, end - start);
    if (!IsValidKeyName(part) || parts.size() >= kMaxKeyDepth) return false;
    parts.push_back(part);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Inverse of ParseQuoted. A line feed must be escaped because FromText cuts the text into lines
// before it looks at quotes.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string FormatValue(const RegistryValue& v) {
  if (v.type == RegistryValue::Type::kString) return Escape(v.text);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "dword:";
  // Eight digits from the top nibble down, zeros included: 10 gives dword:0000000a.
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(v.number >> shift) & 0xF];
  return out;
}

// Reads a quoted string at line[pos] == '"', leaving pos after the closing quote.
bool ParseQuoted(std::string_view line, std::size_t& pos, std::string& out, std::string& error) {
  out.clear();
  ++pos;
  while (pos < line.size()) {
    const char c = line[pos++];
    if (c == '"') return true;
    if (c == '\0') {
      error = "0 character in a string";
      return false;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape, so the line ends up reported as
    // lacking its closing quote.
    if (pos >= line.size()) break;
    switch (line[pos++]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        error = "unknown escape \\" + std::string(1, line[pos - 1]);
        return false;
    }
  }
  error = "string without closing quote";
  return false;
}

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Dropping the carriage return here lets FromText take files with CR LF line ends.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads errno, so it has to run before close, unlink or another call that may change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop moves on by n and tries the rest; a
    // signal before the first byte just repeats the call.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// "/a/b.reg" gives "/a", "/b.reg" gives "/" and a bare "b.reg" gives ".", so the result can be
// used as a folder name in each case.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the folder level by level: for "/a/b" the prefixes are "", "/a" and "/a/b", and the
// empty one is skipped. Levels created before a failure stay.
bool MakeDirectories(const std::string& dir, std::string& error) {
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    const std::size_t slash = dir.find('/', pos);
    const std::size_t end = slash == std::string::npos ? dir.size() : slash;
    partial = dir.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      error = ErrnoText("cannot create folder", partial);
      return false;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // mkdir also reports EEXIST when the name belongs to a plain file, so the last level is checked
  // to be a folder.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a folder: " + dir;
    return false;
  }
  return true;
}

}  // namespace

// Orders by folded bytes, taken as unsigned so that non-ASCII bytes sort after ASCII. Letters fold
// to upper case, which puts '_' (0x5F) after 'Z' (0x5A). It must agree with RegistryNameEquals on
// which names are equal.
bool RegistryNameLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Fold(a[i]));
    const auto y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y;
  }
  // With a common prefix the shorter name comes first, so "" sorts before any other name.
  return a.size() < b.size();
}

bool RegistryNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// One key of the tree. A node owns its subkeys, so erasing its map entry frees the whole branch.
// The maps hold names as first spelled, while their comparator ignores case, so "Foo" and "foo"
// cannot both be present.
struct RegistryHive::Node {
  std::map<std::string, RegistryValue, RegistryNameLess> values;
  std::map<std::string, std::unique_ptr<Node>, RegistryNameLess> children;

  std::unique_ptr<Node> Clone() const {
    auto copy = std::make_unique<Node>();
    copy->values = values;
    for (const auto& [name, child] : children) copy->children.emplace(name, child->Clone());
    return copy;
  }

  // Walks both trees in step. That works because equal sets of names come out of the maps in the
  // same order; the names themselves are compared with their case, so "Foo" and "foo" differ here
  // though a lookup treats them as one.
  bool Same(const Node& other) const {
    if (values.size() != other.values.size() || children.size() != other.children.size()) {
      return false;
    }
    auto v = other.values.begin();
    for (const auto& [name, value] : values) {
      if (name != v->first || !(value == v->second)) return false;
      ++v;
    }
    auto c = other.children.begin();
    for (const auto& [name, child] : children) {
      if (name != c->first || !child->Same(*c->second)) return false;
      ++c;
    }
    return true;
  }

  // Writes the sections of the subkeys, not of this node. One path buffer serves the whole
  // recursion: each child appends its name and the buffer is cut back to mark afterwards. Keys
  // without values get a section too, or they would be lost on reload.
  void Write(std::string& out, std::string& path) const {
    for (const auto& [name, child] : children) {
      const std::size_t mark = path.size();
      path += '\\';
      path += name;
      out += '[';
      out += path;
      out += "]\n";
      child->WriteValues(out);
      out += '\n';
      child->Write(out, path);
      path.resize(mark);
    }
  }

  void WriteValues(std::string& out) const {
    // The map's order puts the default value ("") first.
    for (const auto& [name, value] : values) {
      // A bare @ stands for the default value; FromText refuses "" as a quoted name.
      out += name.empty() ? std::string("@") : Escape(name);
      out += '=';
      out += FormatValue(value);
      out += '\n';
    }
  }
};

RegistryHive::RegistryHive() : root_(std::make_unique<Node>()) {}
RegistryHive::RegistryHive(const RegistryHive& other) : root_(other.root_->Clone()) {}
RegistryHive& RegistryHive::operator=(const RegistryHive& other) {
  // The copy is complete before the old tree is dropped, so a failed allocation leaves this hive
  // as it was.
  if (this != &other) root_ = other.root_->Clone();
  return *this;
}
RegistryHive::RegistryHive(RegistryHive&& other) noexcept : root_(std::move(other.root_)) {
  // The methods use root_ without a null check, so the moved-from hive gets a fresh empty root.
  other.root_ = std::make_unique<Node>();
}
RegistryHive& RegistryHive::operator=(RegistryHive&& other) noexcept {
  // Swapping keeps both roots non-null; the other hive is left with this one's former tree.
  if (this != &other) root_.swap(other.root_);
  return *this;
}
RegistryHive::~RegistryHive() = default;

// Returns null for an invalid path as well as for a missing key. The node is not const even though
// the method is, because DeleteKey and DeleteValue edit through it. The pointer lasts until that
// key is deleted or the root is replaced.
RegistryHive::Node* RegistryHive::Find(std::string_view path) const {
  std::vector<std::string_view> parts;
  if (!SplitPath(path, parts)) return nullptr;
  Node* node = root_.get();
  for (const std::string_view part : parts) {
    const auto it = node->children.find(part);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

RegistryHive::Node* RegistryHive::Make(std::string_view path) {
  std::vector<std::string_view> parts;
  // The whole path is checked before the walk, so a bad part further down leaves no half-made
  // parents behind.
  if (!SplitPath(path, parts)) return nullptr;
  Node* node = root_.get();
  for (const std::string_view part : parts) {
    auto it = node->children.find(part);
    if (it == node->children.end()) {
      it = node->children.emplace(std::string(part), std::make_unique<Node>()).first;
    }
    node = it->second.get();
  }
  return node;
}

bool RegistryHive::CreateKey(std::string_view path) { return Make(path) != nullptr; }

bool RegistryHive::KeyExists(std::string_view path) const { return Find(path) != nullptr; }

// Finds the parent rather than the key, since erasing the entry from the parent's map is what
// frees the branch.
bool RegistryHive::DeleteKey(std::string_view path) {
  if (path.empty()) return false;
  const std::size_t slash = path.rfind('\\');
  Node* parent = slash == std::string_view::npos ? root_.get() : Find(path.substr(0, slash));
  if (parent == nullptr) return false;
  const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto it = parent->children.find(leaf);
  if (it == parent->children.end()) return false;
  parent->children.erase(it);
  return true;
}

bool RegistryHive::SetValue(std::string_view path, std::string_view name,
                            const RegistryValue& value) {
  // Checked before Make, so a refused name or text does not create the key. The text of a dword is
  // not looked at.
  if (!ValidText(name) || (value.type == RegistryValue::Type::kString && !ValidText(value.text))) {
    return false;
  }
  Node* node = Make(path);
  if (node == nullptr) return false;
  const auto it = node->values.find(name);
  if (it != node->values.end()) {
    // Replaces the value under the existing entry, so the name keeps its first spelling: setting
    // "NAME" over "Name" still lists "Name".
    it->second = value;
  } else {
    node->values.emplace(std::string(name), value);
  }
  return true;
}

bool RegistryHive::SetString(std::string_view path, std::string_view name, std::string_view text) {
  return SetValue(path, name, RegistryValue::String(std::string(text)));
}

// Hands out a copy, so later edits to the hive do not change it. A missing key and a missing value
// look the same to the caller.
std::optional<RegistryValue> RegistryHive::GetValue(std::string_view path,
                                                    std::string_view name) const {
  const Node* node = Find(path);
  if (node == nullptr) return std::nullopt;
  const auto it = node->values.find(name);
  if (it == node->values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RegistryHive::GetString(std::string_view path,
                                                   std::string_view name) const {
  std::optional<RegistryValue> v = GetValue(path, name);
  if (!v || v->type != RegistryValue::Type::kString) return std::nullopt;
  return std::move(v->text);
}

bool RegistryHive::DeleteValue(std::string_view path, std::string_view name) {
  Node* node = Find(path);
  if (node == nullptr) return false;
  const auto it = node->values.find(name);
  if (it == node->values.end()) return false;
  node->values.erase(it);
  return true;
}

// A missing key and a key without subkeys both give an empty list; KeyExists tells them apart.
std::vector<std::string> RegistryHive::SubKeys(std::string_view path) const {
  std::vector<std::string> names;
  if (const Node* node = Find(path)) {
    for (const auto& entry : node->children) names.push_back(entry.first);
  }
  return names;
}

std::vector<std::pair<std::string, RegistryValue>> RegistryHive::Values(
    std::string_view path) const {
  std::vector<std::pair<std::string, RegistryValue>> out;
  if (const Node* node = Find(path)) {
    for (const auto& entry : node->values) out.emplace_back(entry.first, entry.second);
  }
  return out;
}

// Looking at the root is enough, as other keys hang below it. A hive holding one key without
// values is not empty.
bool RegistryHive::Empty() const noexcept {
  return root_->values.empty() && root_->children.empty();
}

std::string RegistryHive::ToText() const {
  std::string out = "; kvora classes registry\n\n";
  // The root gets its own section just when it has values; the other keys need no such line
  // because their paths carry the root name.
  if (!root_->values.empty()) {
    out += '[';
    out += kClassesRootName;
    out += "]\n";
    root_->WriteValues(out);
    out += '\n';
  }
  std::string path(kClassesRootName);
  root_->Write(out, path);
  return out;
}

bool RegistryHive::FromText(std::string_view text, RegistryHive& out, std::string& error) {
  // Parsing fills a local hive that is moved into out at the very end, which is how a failure
  // leaves out untouched.
  RegistryHive hive;
  Node* current = nullptr;
  std::size_t lineNumber = 0;
  bool seenContent = false;
  std::size_t start = 0;
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(lineNumber) + ": " + what;
    return false;
  };
  // Setting start to size + 1 after the last line ends the loop. A text that ends in a line feed
  // yields one more, empty line, which is skipped.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view raw =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    ++lineNumber;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';') continue;
    // The header counts only before other content; blank and comment lines may precede it, but a
    // second header fails as an unknown line.
    if (!seenContent && (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4")) {
      seenContent = true;
      continue;
    }
    seenContent = true;
    if (line.front() == '[') {
      // Tests the last character instead of searching for the first ], so key names may contain
      // brackets.
      if (line.back() != ']') return fail("key line without closing ]");
      const std::string_view inner = line.substr(1, line.size() - 2);
      if (!inner.empty() && inner.front() == '-') return fail("key deletion is not supported");
      const std::size_t slash = inner.find('\\');
      const std::string_view rootName = inner.substr(0, slash);
      // Without this, "[HKEY_CLASSES_ROOT\]" would leave an empty path and be taken for the root.
      if (slash != std::string_view::npos && slash + 1 == inner.size()) {
        return fail("invalid key path");
      }
      if (!RegistryNameEquals(rootName, kClassesRootName)) {
        return fail("root key other than HKEY_CLASSES_ROOT: " + std::string(rootName));
      }
      // A key that appears in two sections is found again by Make, so the later section adds to
      // the earlier one.
      current =
          hive.Make(slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1));
      if (current == nullptr) return fail("invalid key path");
      continue;
    }
    if (current == nullptr) return fail("value before any key");
    std::size_t pos = 0;
    std::string name;
    if (line.front() == '@') {
      pos = 1;
    } else if (line.front() == '"') {
      std::string why;
      if (!ParseQuoted(line, pos, name, why)) return fail(why);
      if (name.empty()) return fail("empty value name (the default value is @)");
    } else {
      return fail("neither a key, a value nor a comment");
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=') return fail("missing = after the value name");
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    // Starts as an empty string value, so the quoted branch just has to fill in the text.
    RegistryValue value;
    if (pos < line.size() && line[pos] == '"') {
      std::string why;
      if (!ParseQuoted(line, pos, value.text, why)) return fail(why);
    } else if (line.substr(pos, 6) == "dword:") {
      pos += 6;
      const std::size_t first = pos;
      std::uint32_t n = 0;
      // Takes one to eight digits, so "dword:a" gives 10. The limit keeps the shift from pushing
      // bits out of n; a ninth digit stays on the line and fails as text after the value.
      while (pos < line.size() && pos - first < 8 &&
             std::isxdigit(static_cast<unsigned char>(line[pos])) != 0) {
        const char c = line[pos++];
        n = (n << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : (Fold(c) - 'A' + 10));
      }
      if (pos == first) return fail("dword without hex digits");
      value = RegistryValue::Dword(n);
    } else {
      return fail("value is neither a quoted string nor dword:");
    }
    if (!Trim(line.substr(pos)).empty()) return fail("text after the value");
    const auto it = current->values.find(name);
    if (it != current->values.end()) {
      // For a repeated name the last value wins, under the first spelling.
      it->second = std::move(value);
    } else {
      current->values.emplace(std::move(name), std::move(value));
    }
  }
  out = std::move(hive);
  return true;
}

bool operator==(const RegistryHive& a, const RegistryHive& b) { return a.root_->Same(*b.root_); }

std::string DefaultRegistryPath() {
  if (const char* setting = std::getenv("KVORA_REGISTRY"); setting != nullptr && *setting != 0) {
    return setting;
  }
  // A relative XDG_CONFIG_HOME is passed over, and the search goes on with the home folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/kvora/classes.reg";
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != 0) {
    home = h;
  } else {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      // pw_dir points into the local buffer, so it is copied before the buffer goes out of scope.
      home = found->pw_dir;
    }
  }
  if (home.empty()) home = ".";
  return home + "/.config/kvora/classes.reg";
}

// The hive is replaced on success and keeps its contents on failure, because parsing starts after
// the whole file has been read and FromText assigns last.
bool LoadHiveFile(const std::string& path, RegistryHive& hive, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A first run has no file yet, so this case is an empty hive; other open errors, such as
    // missing permission, are failures.
    if (errno == ENOENT) {
      hive = RegistryHive();
      return true;
    }
    error = ErrnoText("cannot open registry", path);
    return false;
  }
  std::string text;
  char chunk[8192];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText("cannot read registry", path);
      ok = false;
      break;
    }
    if (n == 0) break;
    // Counted while reading and before the append, so text does not grow past the limit whatever
    // size the file reports. Exactly 16777216 bytes still pass.
    if (text.size() + static_cast<std::size_t>(n) > kMaxHiveFileBytes) {
      error =
          "registry " + path + " is larger than " + std::to_string(kMaxHiveFileBytes) + " bytes";
      ok = false;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  std::string why;
  if (!RegistryHive::FromText(text, hive, why)) {
    error = "registry " + path + ", " + why;
    return false;
  }
  return true;
}

bool SaveHiveFile(const std::string& path, const RegistryHive& hive, std::string& error) {
  const std::string dir = ParentOf(path);
  if (!MakeDirectories(dir, error)) return false;
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // overwrites the six X characters in place, hence the writable buffer.
  std::string temp = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText("cannot create a temporary file in", dir);
    return false;
  }
  // Keep the mode of the file being replaced; a new hive is readable by all, like the classes root.
  mode_t mode = 0644;
  struct stat old;
  // The mask drops the file type bits: 0100644 becomes 0644.
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;
  const std::string text = hive.ToText();
  bool ok = WriteAll(fd, text.data(), text.size());
  if (!ok) error = ErrnoText("cannot write", temp);
  // mkostemp creates the file with mode 0600, so without this step other users could no longer
  // read the hive after a save. fchmod is not subject to the umask.
  if (ok && ::fchmod(fd, mode) != 0) {
    error = ErrnoText("cannot set the mode of", temp);
    ok = false;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    error = ErrnoText("cannot flush", temp);
    ok = false;
  }
  // Closes the file whatever happened before, but reports a close error just when there is no
  // earlier one to keep.
  if (::close(fd) != 0 && ok) {
    error = ErrnoText("cannot close", temp);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = ErrnoText("cannot replace", path);
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; a failure here loses nothing already visible.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

HiveLock::HiveLock(HiveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

HiveLock& HiveLock::operator=(HiveLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool HiveLock::Acquire(const std::string& hivePath, std::string& error) {
  return Lock(hivePath, true, error);
}

bool HiveLock::TryAcquire(const std::string& hivePath, std::string& error) {
  return Lock(hivePath, false, error);
}

bool HiveLock::Lock(const std::string& hivePath, bool wait, std::string& error) {
  // Dropping the old lock first lets one object lock the same path again without waiting on
  // itself. It also means that a failed attempt leaves nothing held.
  Release();
  if (!MakeDirectories(ParentOf(hivePath), error)) return false;
  // A separate file is locked because saving renames a new file over the hive; a lock on the hive
  // itself would stay with the replaced file. The lock file is left in place after release.
  const std::string lockPath = hivePath + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = ErrnoText("cannot open lock file", lockPath);
    return false;
  }
  int rc;
  do {
    // flock belongs to the open file, not to the process, so two HiveLock objects in one process
    // exclude each other as well.
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is read before close can change it. EWOULDBLOCK comes from LOCK_NB, that is from
    // TryAcquire.
    error = errno == EWOULDBLOCK ? "registry " + hivePath + " is locked by another process"
                                 : ErrnoText("cannot lock", lockPath);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void HiveLock::Release() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // closing drops the flock
    fd_ = -1;
  }
}

bool UpdateHiveFile(const std::string& path,
                    const std::function<bool(RegistryHive&, std::string&)>& edit,
                    std::string& error) {
  // Declared first so that its destructor frees the lock after the save and on each early return.
  // edit must not lock the same path through another HiveLock or a nested UpdateHiveFile: that
  // call would wait for this lock forever.
  HiveLock lock;
  if (!lock.Acquire(path, error)) return false;
  RegistryHive hive;
  if (!LoadHiveFile(path, hive, error)) return false;
  if (!edit(hive, error)) return false;
  return SaveHiveFile(path, hive, error);
}

}  // namespace kvora::com
