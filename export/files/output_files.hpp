// The office tools' outputs, written whole or not at all. Every write is checked and every file
// synced before it gets its name; a full disk, a failed write or a killed program leaves no file
// under a final name and nothing beside it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::exporting::files {

/// The files of one output (one file, or the several a Shapefile is made of), all in the folder
/// of the output. Each is written into an unnamed file of that folder (O_TMPFILE), which the
/// kernel drops if the program dies, and linked to its name at Commit, once all are complete.
/// Where the file system has no unnamed files (FAT on a memory stick, some network file
/// systems) a hidden file ".NAME.kvora-XXXXXX" stands in; it is removed on failure and on
/// SIGINT, SIGTERM and SIGHUP (only SIGKILL can leave it).
class OutputFiles {
 public:
  OutputFiles() = default;
  /// Drops whatever was not committed.
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  /// Refuses an output that is a folder, or that exists when `overwrite` is not given. False
  /// with one sentence in `error`; `usage` tells a fault of the command line from one of the
  /// file system.
  bool Begin(const std::string& finalPath, bool overwrite, std::string& error, bool& usage);

  /// Writes the file that will be `name` in the output's folder. False with one sentence (the
  /// file named as the user will know it, and the system's reason).
  bool Add(const std::string& name, std::span<const std::uint8_t> bytes, std::string& error);
  bool Add(const std::string& name, std::string_view text, std::string& error) {
    return Add(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
               error);
  }

  /// For a writer that streams: the file that will be `name`, open for writing on a descriptor
  /// of the caller's own (to be closed by it, as fclose does), -1 with one sentence in `error`.
  /// Every write on it must be checked; EndStream then makes it whole before Commit.
  int AddStream(const std::string& name, std::string& error);
  /// The streamed file's data reach the disk (a file system's late refusal is its failure). False
  /// with one sentence; the file is then dropped.
  bool EndStream(std::string& error);

  /// For a writer that makes several files at once and may reopen or delete them (GDAL's
  /// drivers): drops the file `name` not yet committed, if there is one.
  void Remove(const std::string& name);
  /// Every streamed file not yet made whole reaches the disk, as EndStream. False with one
  /// sentence; that file is then dropped.
  bool EndStreams(std::string& error);
  /// The files are named, and listed by Commit, in the order of their names.
  void SortByName();

  /// Gives every file its name. Without `overwrite` a name taken meanwhile is refused and the
  /// files already named are taken back. `written` gets the paths and their sizes.
  struct Written {
    std::string path;
    std::size_t bytes = 0;
  };
  bool Commit(std::vector<Written>& written, std::string& error, bool& usage);

  /// Tests only: write hidden named files, as on a file system without unnamed ones.
  void UseNamedFilesForTesting() { named_ = true; }

 private:
  struct Pending {
    std::string name;  // in the output's folder
    std::string path;  // the final path
    std::string temp;  // the hidden file's path, for named files
    int fd = -1;       // unnamed files: open until linked
    int slot = -1;     // named files: the signal handler's record
    std::size_t bytes = 0;
    bool whole = false;  // synced (and a named stand-in closed)
  };
  void Drop(Pending& p);
  bool Create(Pending& p, std::string& error);
  bool Whole(Pending& p, std::string& error);
  bool Link(Pending& p, bool& replaced, std::string& error);

  std::string folder_;
  bool overwrite_ = false;
  bool named_ = false;
  std::vector<Pending> files_;
};

/// Writes `text` to standard output with every write checked; a regular file's data is synced
/// as well, so that what a file system reports late is reported too. The C stream is flushed
/// first. False with one sentence.
bool WriteStandardOutput(std::string_view text, std::string& error);

/// The exit status of a program once its standard output is flushed: 1 with one sentence on
/// standard error ("PROGRAM: cannot write standard output: ...") when the summary or listing it
/// printed did not all reach it, else `status`.
int FinishStandardOutput(const char* program, int status);

}  // namespace kvora::exporting::files
