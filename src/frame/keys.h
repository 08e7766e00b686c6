// Settings keys that several parts of the program share. Keys used in one place only are
// written next to the code that reads them.
#pragma once

namespace skpush::keys {

inline constexpr const char* kRunning = "FTP program running";
inline constexpr const char* kRunningYes = "yes?";
inline constexpr const char* kRunningCount = "count";
inline constexpr const char* kErrorCount = "FTP error count";
inline constexpr const char* kErrorCountNumber = "number";
inline constexpr const char* kConnections = "Connections";
inline constexpr const char* kInternetSharing = "internet sharing";
inline constexpr const char* kExecuteskpush = "Executeskpush";
inline constexpr const char* kStartMinimized = "Start minimized";
inline constexpr const char* kNewFtpSetup = "new ftp setup";
inline constexpr const char* kWebOtherRemoteDir = "Web other remote directory option";
inline constexpr const char* kDoThisUpload = "do this upload";
inline constexpr const char* kTotalBytes = "Total bytes uploaded";
inline constexpr const char* kTotalBytesDay = "Total bytes uploaded day";
inline constexpr const char* kValue = "value";
inline constexpr const char* kOption = "option";

} // namespace skpush::keys
