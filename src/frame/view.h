// What the main window shows, behind an interface: the headless console view prints the
// session log live to stderr; a desktop window can take its place.
#pragma once

#include <string>
#include <vector>

namespace skpush {

// The window's caption and the tray icon's hint.
inline constexpr const char* kCaption = "Skorvel FTP/Internet vers 9.29";
inline constexpr const char* kTrayHint = "Skorvel FTP Upload";

enum class WindowState { Hidden, Minimized, Shown };

class View {
public:
    virtual ~View() = default;
    virtual void logCleared() {}
    virtual void logAdded(const std::string& /*line*/) {}
    virtual void agendaAdded(const std::string& /*line*/) {}
    virtual void filesAdded(const std::string& /*line*/) {}
    virtual void setProgress(int /*percent*/) {}
    virtual void setDownloadProgress(int /*percent*/) {}
    virtual void setSpeed(const std::string& /*text*/) {}
    virtual void setTitle(const std::string& /*text*/) {}
    virtual void setCaption(const std::string& /*text*/) {}
    virtual void setTrayHint(const std::string& /*text*/) {}
    virtual void setTrayImage(int /*index*/) {}
    virtual void setTrayVisible(bool /*visible*/) {}
    virtual void setWindowState(WindowState /*state*/) {}
    virtual void setLocalFile(const std::string& /*path*/) {}
    virtual void setRemoteFile(const std::string& /*name*/) {}
    virtual void setFilesToUpload(const std::vector<std::string>& /*names*/) {}
    virtual void setLocalFiles(const std::vector<std::string>& /*names*/) {}
};

// Prints every line of the session log to stderr as it is added.
class ConsoleView final : public View {
public:
    void logAdded(const std::string& line) override;
};

} // namespace skpush
