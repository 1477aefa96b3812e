// The outputs follow the session: the receiver is the device they report once it is set up,
// and its report interval is their cycle.
#include "live/host_gnss.hpp"

#include "host/session_options.hpp"
#include "live/requests.hpp"

namespace kvora::live {

// Runs the gpsd and NMEA outputs beside a host session. Start opens them and puts where they
// listen into the announcement; from then on each event goes to them together with the current
// format context. Calls update that context and the remembered sensor type, and a serial set-up
// call hands over the receiver's port, speed and interval. A call therefore has to arrive before
// the events it affects.
HostGnss::HostGnss(GnssOutputsOptions options, std::int32_t coordType, std::int32_t sensorType)
    : options_(std::move(options)), sensorType_(sensorType) {
  context_.coordType = coordType;
}

HostGnss::~HostGnss() { outputs_.Stop(); }

bool HostGnss::Start(double nowS, host::Announcement& said, std::string& error) {
  (void)nowS;
  if (!outputs_.Start(options_, error)) return false;
  for (const std::string& line : outputs_.Where()) {
    said.sentence += (said.sentence.empty() ? "" : "; ") + line;
  }
  if (const GpsdPort* g = outputs_.Gpsd()) {
    std::string address;
    int port = 0;
    std::string ignored;
    ParseListen(options_.gpsdListen, address, port, ignored, "--gpsd");
    // The address is parsed again from the option, but the port is asked of the running output, so
    // the parsed one goes unused.
    said.fields["gpsd"] = address + ":" + std::to_string(g->Port());
  }
  if (const NmeaOutput* n = outputs_.Nmea()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const NmeaTarget& t : options_.nmea) {
      if (t.tcp) {
        std::string address;
        int port = 0;
        std::string ignored;
        ParseListen(t.listen, address, port, ignored, "--nmea tcp:");
        list.push_back("tcp:" + address + ":" + std::to_string(n->TcpPort()));
      } else {
        list.push_back(t.path);
      }
    }
    said.fields["nmea"] = list;
  }
  return true;
}

void HostGnss::OnEvent(const host::HostEvent& e, double nowS) {
  (void)nowS;
  outputs_.OnEvent(e, context_);
}

void HostGnss::OnCall(const host::ControlCall& call, double nowS) {
  (void)nowS;
  host::FollowCoordinates(call, context_);
  // Kept for the serial set-up below, which picks the speed by it; a call without a sensor type
  // leaves the earlier value.
  if (call.kind == host::CallKind::kInicia && call.sensorType) sensorType_ = *call.sensorType;
  if (call.kind == host::CallKind::kIniciaSerial) {
    // The control brings a SiRF receiver to 38400 baud; a Garmin one speaks at 9600.
    const int bps = sensorType_ == host::kSensorGarmin ? 9600 : 38400;
    // An interval of 0 or less becomes 1.0 second, while 5 stays 5.
    outputs_.OnReceiver(call.port, sensorType_, bps, call.interval > 0 ? call.interval : 1.0);
  }
}

void HostGnss::Stop(double nowS) {
  (void)nowS;
  outputs_.Stop();
}

}  // namespace kvora::live
