// NMEA 0183 sentences for a fix and a sky, talker GP: GGA, RMC, GSA, GSV, VTG and ZDA, each
// "$...*hh\r\n" with its checksum. What the report does not know stays an empty field, as the
// standard allows, so a reader never takes a guess of ours for the receiver's value.
#pragma once

#include <string>
#include <string_view>

#include "host/fix_report.hpp"

namespace kvora::live {

/// The exclusive or of the characters between '$' and '*' (the body given without either).
unsigned NmeaChecksum(std::string_view body) noexcept;
/// "$" + body + "*" + two hex digits + "\r\n".
std::string NmeaSentence(std::string_view body);

std::string Gga(const host::FixReport& f, const host::SkyReport& s);
std::string Rmc(const host::FixReport& f);
std::string Gsa(const host::FixReport& f, const host::SkyReport& s);
/// One to nine GSV sentences, four satellites each (none when the sky is empty).
std::string Gsv(const host::SkyReport& s);
std::string Vtg(const host::FixReport& f);
std::string Zda(const host::FixReport& f);

/// The sentences of one fix in the order receivers send them: GGA, GSA, GSV, RMC, VTG, ZDA.
std::string FixSentences(const host::FixReport& f, const host::SkyReport& s);

}  // namespace kvora::live
