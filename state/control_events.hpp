// Where the control's three events go. The host, or the COM shell with its connection points,
// installs a target; while none is installed the events are dropped.
#pragma once

#include "state/decoder_services.hpp"

namespace kvora::state {

/// The events of `_IComKVORAcEvents`. Strings in the events are valid during the call only.
class ControlEvents {
 public:
  virtual void Comando_B(const ComandoBEvent& e) = 0;
  virtual void Garmin(const GarminEvent& e) = 0;
  virtual void Sirf(const SirfEvent& e) = 0;

 protected:
  ~ControlEvents() = default;
};

}  // namespace kvora::state
