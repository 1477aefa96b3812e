// Bounded reading: the kind of file first (a folder or a device is no input), its size when the
// system knows it, then pieces up to the bound, the first of them checked as soon as they come.
#include "export/files/input_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "recording/reader.hpp"

namespace kvora::exporting::files {

namespace {

// Bytes read at a time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// An echo file's header is three short numbers; the kilobytes allow for stray blanks.
constexpr std::size_t kEchoHeaderBytes = 4096;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` ("-": standard input) for reading, refusing devices and directories; `st` is
// what it opened. Descriptor -1 with one sentence in `error` when refused.
int OpenInput(const std::string& path, const std::string& name, struct stat& st,
              std::string& error) {
  const bool standardInput = path == "-";
  // A device is refused before it is opened: opening a serial port can wait for its carrier.
  if (!standardInput && ::stat(path.c_str(), &st) == 0 &&
      (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    error = "cannot read " + name + ": it is a device, not a file (receivers and sounders are " +
            "read by kvora-host)";
    return -1;
  }
  const int fd = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + name + ": " + std::strerror(errno);
    return -1;
  }
  const char* refused = nullptr;
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + name + ": " + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    refused = "a directory";
  } else if (!standardInput && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    refused = "a device, not a file";
  } else {
    return fd;
  }
  if (refused != nullptr) error = "cannot read " + name + ": it is " + refused;
  ::close(fd);
  return -1;
}

// "a " or "an ", for the kinds of input named in the messages.
std::string Article(const std::string& what);

std::string TooLarge(const std::string& name, const InputRules& rules) {
  return name + " is too large for " + Article(rules.what) + rules.what + " (more than " +
         std::to_string(rules.maxBytes) + " bytes)";
}

std::string Article(const std::string& what) {
  return std::string(
      !what.empty() && std::string_view("aeiou").find(what[0]) != std::string_view::npos ? "an "
                                                                                         : "a ");
}

template <typename Bytes>
bool ReadBounded(const std::string& path, const InputRules& rules, Bytes& out, std::string& error) {
  out.clear();
  const bool standardInput = path == "-";
  const std::string name = standardInput ? std::string("standard input") : path;
  struct stat st {};
  const Descriptor fd(OpenInput(path, name, st, error));
  if (fd.get() < 0) return false;
  const std::string tooLarge = TooLarge(name, rules);
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > rules.maxBytes) {
      error = tooLarge;
      return false;
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  bool checked = !rules.looksRight;
  const auto check = [&]() {
    checked = true;
    std::string why;
    const std::size_t n = std::min(out.size(), rules.firstBytes);
    if (rules.looksRight(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), n), why)) {
      return true;
    }
    error = name + " is no " + rules.what + ": " + why;
    return false;
  };
  for (;;) {
    const std::size_t have = out.size();
    // One byte past the bound tells a file of exactly the bound from a longer one.
    const std::size_t want = std::min(kPieceBytes, rules.maxBytes + 1 - have);
    out.resize(have + want);
    ssize_t n = 0;
    do {
      n = ::read(fd.get(), out.data() + have, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = "cannot read " + name + ": " + std::strerror(errno);
      out.clear();
      return false;
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0) break;
    if (out.size() > rules.maxBytes) {
      error = tooLarge;
      out.clear();
      return false;
    }
    if (!checked && out.size() >= rules.firstBytes && !check()) {
      out.clear();
      return false;
    }
  }
  // An input shorter than `firstBytes` is left to the reader's own judgement, which can say
  // more precisely what is missing.
  return true;
}

}  // namespace

InputRules RecordedInputRules() {
  InputRules rules;
  rules.what = "survey data file or receiver capture";
  rules.maxBytes = kMaxRecordedBytes;
  rules.firstBytes = recording::kRecognitionWindow;
  rules.looksRight = [](std::span<const std::uint8_t> first, std::string& why) {
    if (recording::LooksRecorded(first)) return true;
    why = "it holds no record, SiRF frame or Garmin packet in its first " +
          std::to_string(first.size()) + " bytes";
    return false;
  };
  return rules;
}

InputRules EchoFileInputRules(std::size_t maxBytes) {
  InputRules rules;
  rules.what = "echo file";
  rules.maxBytes = maxBytes;
  rules.firstBytes = kEchoHeaderBytes;
  rules.looksRight = [](std::span<const std::uint8_t> first, std::string& why) {
    if (std::count(first.begin(), first.end(), std::uint8_t{'\n'}) >= 3) return true;
    why = "its first " + std::to_string(first.size()) +
          " bytes hold no header of three lines (sound speed, draft, GPS week)";
    return false;
  };
  return rules;
}

// A machine with less memory than the bound (or a ulimit) is told so instead of aborting.
template <typename Bytes>
bool ReadOrSayMemory(const std::string& path, const InputRules& rules, Bytes& out,
                     std::string& error) {
  try {
    return ReadBounded(path, rules, out, error);
  } catch (const std::bad_alloc&) {
    out = Bytes();
    error = "not enough memory to read " + (path == "-" ? std::string("standard input") : path);
    return false;
  }
}

bool ReadInput(const std::string& path, const InputRules& rules, std::vector<std::uint8_t>& out,
               std::string& error) {
  return ReadOrSayMemory(path, rules, out, error);
}

bool ReadInputText(const std::string& path, const InputRules& rules, std::string& out,
                   std::string& error) {
  return ReadOrSayMemory(path, rules, out, error);
}

bool ReadInputLines(const std::string& path, const InputRules& rules, std::size_t maxLineBytes,
                    const std::function<void(std::string_view line, bool cut)>& line,
                    std::string& error) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? std::string("standard input") : path;
  struct stat st {};
  const Descriptor fd(OpenInput(path, name, st, error));
  if (fd.get() < 0) return false;
  const std::string tooLarge = TooLarge(name, rules);
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > rules.maxBytes) {
    error = tooLarge;
    return false;
  }
  // The beginning is kept until it is judged; after that only the line being read.
  std::string first, pending;
  std::vector<char> piece(std::size_t{64} << 10);
  std::size_t total = 0;
  bool checked = !rules.looksRight, cut = false;
  const auto take = [&](std::string_view bytes) {
    for (;;) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      const std::size_t room = maxLineBytes - std::min(maxLineBytes, pending.size());
      if (part.size() > room) cut = true;
      pending.append(part.substr(0, room));
      if (nl == std::string_view::npos) return;
      line(pending, cut);
      pending.clear();
      cut = false;
      bytes.remove_prefix(nl + 1);
    }
  };
  for (;;) {
    ssize_t n = 0;
    do {
      n = ::read(fd.get(), piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = "cannot read " + name + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total > rules.maxBytes) {
      error = tooLarge;
      return false;
    }
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
    if (checked) {
      take(bytes);
      continue;
    }
    first.append(bytes);
    if (first.size() < rules.firstBytes) continue;
    std::string why;
    if (!rules.looksRight(
            std::span(reinterpret_cast<const std::uint8_t*>(first.data()), rules.firstBytes),
            why)) {
      error = name + " is no " + rules.what + ": " + why;
      return false;
    }
    checked = true;
    take(first);
    first = std::string();
  }
  if (!checked) take(first);  // shorter than the part judged: the reader says what is missing
  if (!pending.empty() || cut) line(pending, cut);
  return true;
}

}  // namespace kvora::exporting::files
