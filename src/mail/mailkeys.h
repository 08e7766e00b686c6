// Sections of the settings store that several of the e-mail senders read.
#pragma once

namespace skpush::mailkeys {

inline constexpr const char* kReportEmail = "Weather report email";
inline constexpr const char* kReportSend = "Weather report email send";
inline constexpr const char* kUseSsl = "use ssl";

} // namespace skpush::mailkeys
