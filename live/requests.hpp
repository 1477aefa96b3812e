// Checks of what reaches the live server from the network, apart from the HTTP library: the
// listening address, the session token, and the command bodies the page posts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "live/board.hpp"

namespace kvora::live {

/// Largest request body taken; more is answered 413.
inline constexpr std::size_t kMaxBodyBytes = 4096;
/// Names and values go into 16-byte fields of the survey data file.
inline constexpr std::size_t kMaxNameChars = 16;

/// "[ADDRESS:]PORT": "8080", "0.0.0.0:8080", "[::1]:8080"; the address defaults to 127.0.0.1.
/// False with a sentence for anything else (port 0 to 65535; 0 picks a free one), naming
/// `option` (--http, --gpsd, --nmea).
bool ParseListen(std::string_view text, std::string& address, int& port, std::string& error,
                 std::string_view option = "--http");

/// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(std::string_view address);
/// A Host header that names this machine: a loopback address or "localhost" (any case), with
/// or without a port, IPv6 in brackets. A page of another site that rebinds its name to
/// 127.0.0.1 sends its own name, so the server can tell its requests from the live page's.
bool IsLoopbackHost(std::string_view host);

/// 32 hex digits from the system's random source; empty if it cannot be read.
std::string MakeToken();

/// Compares in time that does not depend on where they differ; false for an empty token.
bool TokenMatches(std::string_view given, std::string_view token);

/// The token of an "Authorization: Bearer TOKEN" header; empty for any other form.
std::string_view BearerToken(std::string_view authorization);

/// Parses a command's JSON body: {"name", "height"} to start a feature, {} to end it,
/// {"name", "value"} for an attribute. Unknown fields, wrong types, names that are empty,
/// longer than 16 characters or outside printable Latin-1 are refused with a sentence.
bool ParseCommand(Command::Kind kind, std::string_view body, Command& out, std::string& error);

/// The UTF-8 text as Latin-1 bytes when every character is printable Latin-1 and there are at
/// most `maxChars`; false otherwise.
bool Latin1Text(std::string_view utf8, std::size_t maxChars, std::string& latin1);

}  // namespace kvora::live
