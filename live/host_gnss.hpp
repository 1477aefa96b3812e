// The gpsd-protocol port and NMEA out as an observer of the host session: it follows the calls
// that change how the events read (Inicia, Datum, the coordinate type) and the receiver's
// set-up, and hands every event to the outputs. The servers never wait on a client, so the
// session's tick is never held by one.
#pragma once

#include <cstdint>
#include <string>

#include "host/control_calls.hpp"
#include "host/events.hpp"
#include "host/observer.hpp"
#include "live/gnss_outputs.hpp"

namespace kvora::live {

class HostGnss final : public host::SessionObserver {
 public:
  /// `coordType` and `sensorType` as the session starts (the calls change them).
  HostGnss(GnssOutputsOptions options, std::int32_t coordType, std::int32_t sensorType);
  ~HostGnss() override;
  HostGnss(const HostGnss&) = delete;
  HostGnss& operator=(const HostGnss&) = delete;

  /// Starts the outputs and says where they are: {"gpsd": "127.0.0.1:2947", "nmea": [...]}.
  bool Start(double nowS, host::Announcement& said, std::string& error) override;
  void OnEvent(const host::HostEvent& e, double nowS) override;
  void OnCall(const host::ControlCall& call, double nowS) override;
  void Stop(double nowS) override;

  GnssOutputs& Outputs() noexcept { return outputs_; }

 private:
  GnssOutputsOptions options_;
  GnssOutputs outputs_;
  host::FormatContext context_;
  std::int32_t sensorType_;
};

}  // namespace kvora::live
