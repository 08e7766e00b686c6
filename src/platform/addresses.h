// Every fixed host or address the program uses, in one place, and the size limit of the
// downloads. Each can be replaced by the environment variable SKPUSH_<name> (for tests, or a
// host that moved).
#pragma once

#include <cstdint>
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

// The downloads of other stations' observations. The NWS public FTP server, whose folder
// "/data/observations/metar/decoded/" holds the decoded METAR reports (a port may follow after
// a colon; 21 without one).
inline constexpr BuiltinAddress kNwsFtpHost{"NWS_FTP_HOST", "tgftp.nws.noaa.gov"};
// The same reports by HTTPS: a station's entry ("EGLL.TXT") is appended to it.
inline constexpr BuiltinAddress kMetarHttpUrl{"METAR_HTTP_URL",
                                              "https://tgftp.nws.noaa.gov/data/observations/metar/decoded/"};
// How the mesonet views' URLs of NWS decoded reports begin (view 1 fetches those by FTP when
// METAR goes by FTP): the address the NWS served them from by HTTP.
inline constexpr BuiltinAddress kMetarHttpPrefix{"METAR_HTTP_PREFIX",
                                                 "http://weather.noaa.gov/pub/data/observations/metar/decoded/"};
// HamWeather's decoded reports, by station entry. The service no longer runs: a station that
// wants another source sets SKPUSH_HAMWEATHER_METAR_URL, and without that the fetch fails at
// once with "Could not resolve host".
inline constexpr BuiltinAddress kHamweatherMetarUrl{"HAMWEATHER_METAR_URL",
                                                    "http://hamweather.invalid/weather/current/"};
// Wunderground's web host, whose daily-history pages the mesonet views turn into the current
// observation of its API host ("host" or "host:port", reached by http).
inline constexpr BuiltinAddress kWuWebHost{"WU_WEB_HOST", "www.wunderground.com"};
inline constexpr BuiltinAddress kWuApiHost{"WU_API_HOST", "api.wunderground.com"};

// The largest file a download may bring (HTTP and FTP), in MB (MiB): a download that grows
// past it is stopped and the earlier copy kept. No webcam picture or data file comes near it;
// it stops a server whose reply has no end before the disk is full.
inline constexpr BuiltinAddress kDownloadLimitMb{"DOWNLOAD_LIMIT_MB", "64"};

// The address in force: the environment's value when set and not empty, else the built-in.
std::string addressOf(const BuiltinAddress& a);
// The download limit in force, in bytes: the environment's value when it is a whole number
// from 1 to 1048576 (1 TB), else the built-in one.
int64_t downloadLimitBytes();

} // namespace skpush
