// Checks made before a call that the control would only answer with "port in use" or not at
// all: does the port exist, may we open it, is another program holding it; can the file be
// created where it is named. Each failure is one sentence for the user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kvora::host {

/// `what` names the device in the sentence ("receiver", "echo sounder").
std::optional<std::string> CheckPort(const std::string& path, const std::string& what);

/// Another program that has the device open, found through /proc (gpsd, for one, takes no lock):
/// "gpsd (process 812)"; nothing when none is found. `self` is left out (our own process).
std::optional<std::string> ProgramHoldingPort(const std::string& path, pid_t self);

/// Why a SiRF receiver did not take the set-up, from what the port sent when the host listened
/// itself: `binary` at the binary speed after a software-version poll, `nmea` at the NMEA speed.
/// One sentence that tells no bytes at all, NMEA without a binary answer, a software version
/// the decoder does not know (named, with the two it knows), or bytes of neither kind.
std::string DiagnoseSirfSetUp(std::string_view binary, std::string_view nmea,
                              const std::string& port);

/// The SiRF version poll (message 132) as a whole frame, to send before listening.
std::string SirfVersionPollFrame();

/// SiRF message 129 as a whole frame: back to NMEA at 4800 baud, 8N1, with GGA, GSA, GSV and
/// RMC once a second (checksums on) and the other sentences off; debug messages as they were.
std::string SirfSwitchToNmeaFrame();

/// A file the control is to create (and replace) for writing.
std::optional<std::string> CheckWritableFile(const std::string& path);

/// Something other than a regular file at `path` (a FIFO, a device), which the control refuses
/// as it refuses a file it cannot create; nothing when the path is a regular file or absent.
std::optional<std::string> CheckNotRegular(const std::string& path);

}  // namespace kvora::host
