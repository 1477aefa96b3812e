// The operating system side of post-processing: a working folder that goes away afterwards,
// also when the program is stopped by a signal, and child programs (rnx2rtkp, gzip) started
// with an argument vector, never through a shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::exporting::ppk {

/// A fresh folder under $TMPDIR (else /tmp), removed with everything in it by the destructor.
/// While one exists, SIGINT, SIGTERM and SIGHUP stop the running child, remove the files
/// registered with Track and the folder, and then end the program as the signal would have.
class WorkFolder {
 public:
  WorkFolder() = default;
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  /// Makes the folder; false with one sentence when it cannot be made.
  bool Create(std::string& error);
  const std::string& Path() const noexcept { return path_; }
  /// `name` inside the folder, registered for removal on a signal.
  std::string Track(const std::string& name);

 private:
  std::string path_;
};

struct ChildResult {
  bool started = false;
  bool notFound = false;  ///< the program is not installed (not on PATH)
  int exitStatus = -1;    ///< when it exited; -1 when a signal ended it
  std::string error;      ///< why it could not be started
};

/// Runs `argv` (argv[0] looked up on PATH) with standard input from /dev/null, standard output
/// into `stdoutPath` (or /dev/null when empty), and standard error handed to `onError` piece by
/// piece as it comes. Waits for it to end.
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& stdoutPath,
                     const std::function<void(std::string_view)>& onError);

}  // namespace kvora::exporting::ppk
