// The receivers start at the system clock's time, as a receiver switched on now would report.
#include "sim/devices.hpp"

#include <chrono>

namespace kvora::sim {

// Turns a device name into a running simulator: the name picks a model, the model moves into a
// background simulator, and only one that has started joins the list that Stop drains. Verbose
// models share log_, which is declared before that list and so outlives it.
bool SimulatedDevices::Start(std::string_view device, bool verbose, std::string& port,
                             std::string& error) {
  const std::optional<DeviceKind> kind = ParseDeviceKind(device);
  if (!kind) {
    error = "no simulated device is called " + std::string(device);
    return false;
  }
  SimulatorSettings s;
  s.kind = *kind;
  RunOptions run;
  // The echo sounder's sentences carry no time, so it needs no start time.
  if (*kind != DeviceKind::kEcho) {
    const auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    s.startGpsMs = GpsMsFromUnixMs(unixMs);
    run.faults = s.faults;
  }
  std::unique_ptr<DeviceModel> model = MakeModel(s);
  if (verbose) {
    model->SetLog(&log_);
    run.log = &log_;
  }
  auto simulator = std::make_unique<BackgroundSimulator>();
  // On failure the simulator is destroyed here and `port` stays untouched.
  if (!simulator->Start(std::move(model), run, error)) return false;
  port = simulator->SlaveName();
  running_.push_back(std::move(simulator));
  return true;
}

void SimulatedDevices::Stop() {
  while (!running_.empty()) {
    running_.back()->Stop();
    running_.pop_back();
  }
}

}  // namespace kvora::sim
