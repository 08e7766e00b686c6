// Every fixed host or address the program uses, in one place. Each can be replaced by the
// environment variable SKPUSH_<name> (for tests, or a host that moved).
#pragma once

#include <string>

namespace skpush {

struct BuiltinAddress {
    const char* name;  // SKPUSH_<name> overrides it
    const char* value; // the built-in value
};

// The FTP host the internet-sharing probe logs on to when "Connections"/"FTPHost" is empty.
inline constexpr BuiltinAddress kShareFtpHost{"SHARE_FTP_HOST", "ftp.gnu.org"};
// The FTP server of the anything-weather service, which takes the station's data file and
// webcam picture; a port may follow after a colon (21 without one). The service's address is
// not built in: the host of a station that sends to it sets SKPUSH_ANYTHING_WEATHER_HOST, and
// without that the log-on fails at once with "Could not resolve host".
inline constexpr BuiltinAddress kAnythingWeatherHost{"ANYTHING_WEATHER_HOST", "anything-weather.invalid"};

// The APRS-IS servers: A is the primary and the first fallback, B the second fallback, when
// the settings name none ("Aprs data send"/"other hub", "other rotate", "other rotate2").
inline constexpr BuiltinAddress kAprsServerA{"APRS_SERVER_A", "cwop.aprs.net"};
inline constexpr BuiltinAddress kAprsServerB{"APRS_SERVER_B", "rotate.aprs.net"};
// The GLOBE programme's data-entry mailbox, where the GLOBE data e-mails go.
inline constexpr BuiltinAddress kGlobeMailbox{"GLOBE_MAILBOX", "DATA@GLOBE.GOV"};
// The web clock page of the U.S. national time service that "clock sync" fetches (scheme,
// host, path and query): the page shows the time of the Pacific zone.
inline constexpr BuiltinAddress kClockUrl{"CLOCK_URL", "http://www.time.gov/timezone.cgi?Pacific/d/-8"};

// The address in force: the environment's value when set and not empty, else the built-in.
std::string addressOf(const BuiltinAddress& a);

} // namespace skpush
