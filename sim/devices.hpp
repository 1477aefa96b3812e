// Simulated devices started by name for a program's session in the same process (kvora-host
// without --port): each on a pseudo-terminal of its own, on a thread of its own, at the system
// clock's time, until Stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/simulator.hpp"

namespace kvora::sim {

class SimulatedDevices {
 public:
  SimulatedDevices() = default;
  ~SimulatedDevices() { Stop(); }
  SimulatedDevices(const SimulatedDevices&) = delete;
  SimulatedDevices& operator=(const SimulatedDevices&) = delete;

  /// Starts "sirf", "garmin" or "echo": the terminal's name in `port`, or false with a sentence
  /// in `error`. `verbose`: the device tells its side of the set-up dialogue on standard error,
  /// as kvora-sim -v does.
  bool Start(std::string_view device, bool verbose, std::string& port, std::string& error);
  /// Stops every device started, the last first.
  void Stop();

 private:
  StreamLog log_{stderr};
  std::vector<std::unique_ptr<BackgroundSimulator>> running_;
};

}  // namespace kvora::sim
