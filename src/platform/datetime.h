// The texts of dates and times: the long time "HH:MM:SS" and the short date "MM/DD/YYYY" of
// the log lines, the message date of e-mails and the heartbeat text. Local time follows TZ.
#pragma once

#include "platform/clock.h"

#include <string>

namespace skpush {

std::string longTimeText(WallTime t);
std::string shortDateText(WallTime t);
// Long time, a blank, short date: the stamp of the log lines.
std::string timeDateText(WallTime t);
// " Thu, 15 Jul 2021 14:03:05 +0200": leading blank, local date and time, zone offset.
std::string messageDateText(WallTime t);
// Short date, a blank, long time; the time is left out at exactly midnight.
std::string heartbeatText(WallTime t);
// ISO 8601 local time with the zone offset: "2026-12-12T15:04:05+01:00".
std::string isoTimeText(WallTime t);

} // namespace skpush
