/*
 * Sends the station's observations to weather networks as HTTP GET requests. Each agenda item sets
 * the client's time-out, raises a doing-flag for the length of its call, then reads the network's
 * URL and port and proxy settings into the shared Wunderground client (or the HamWeather client)
 * and posts. Each post goes into the run's record. The doing-flags pick the log texts the client's
 * events write, so they must be set before the request starts. Wunderground first sends any lines
 * waiting in the missed-data file, keeping the ones that fail for the next run.
 */
#include "networks/networks.h"

#include "frame/keys.h"
#include "platform/convert.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace skpush {

namespace {

const char* const kUrls = "Weather wunderground url";
const char* const kFormatted = "Formated upload";
const char* const kMimeUrl = "MIME Url";
const char* const kMimeUrlData = "MIME Url data";
const char* const kLightning = "wunderground lightning";
const char* const kHamweatherUrl = "Hamweather url";
// Looked for in the "New datafiles location" folder, or in the run's location when that setting is
// empty.
const char* const kMissedDataFile = "misseddatawu2.txt";
const char* const kSeparatorLine = "----------";

// A suspension flag held for the length of a request: the e-mail agenda takes no item
// meanwhile.
class Suspension {
public:
    // The flag is raised here and lowered when the scope ends, also during exception unwinding;
    // copying is deleted so only one object ever lowers it.
    explicit Suspension(bool& flag) : flag_(flag) { flag_ = true; }
    ~Suspension() { flag_ = false; }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;

private:
    bool& flag_;
};

// Lines of the missed-data file that are no URL: separators, and lines with nothing on them.
bool noUrl(const std::string& line)
{
    // all_of is true on an empty range, so "" counts as no URL, as do "  \t" and the exact
    // separator; " ---------- " is kept as a URL.
    return line == kSeparatorLine ||
           std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// "hamweather port", "80" when empty.
std::string hamweatherport(Settings& settings)
{
    const std::string port = settings.setting(keys::kConnections, "hamweather port");
    return port.empty() ? "80" : port;
}

// The port a URL that names none goes to: the port setting, except its default 80, which
// leaves the scheme's own (443 for https). Through a proxy the setting is the proxy's port.
int32_t urlPort(int32_t port, const std::string& proxyServer)
{
    // Port 8080 without a proxy gives 8080; port 80 without a proxy gives 0; any port with a proxy
    // gives 0.
    return proxyServer.empty() && port != 80 ? port : 0;
}

} // namespace

const StationNetworks::ConnectionKeys StationNetworks::kWundergroundConnection{
    "wunderground port", "wunderground proxy server", "wunderground proxy server use"};
const StationNetworks::ConnectionKeys StationNetworks::kAwekasConnection{
    "wunderground portawekas", "wunderground proxy serverawekas", "wunderground proxy server useawekas"};

const StationNetworks::StoredUrl StationNetworks::kWundergroundUrl{"Wunderground", "url", &kWundergroundConnection};
const StationNetworks::StoredUrl StationNetworks::kLightningUrl{"Wunderground lightning", "url lightning",
                                                                &kWundergroundConnection};
const StationNetworks::StoredUrl StationNetworks::kNetworkUrl{"custom network", "urlnetwork", &kWundergroundConnection};
const StationNetworks::StoredUrl StationNetworks::kWeatherbugUrl{"WeatherBug", "url weatherbug",
                                                                 &kWundergroundConnection};
const StationNetworks::StoredUrl StationNetworks::kAwekasUrl{"AWEKAS", "urlawekas", &kAwekasConnection};
const StationNetworks::StoredUrl StationNetworks::kWedalUrl{"WeDaL", "urlweddal", &kAwekasConnection};

StationNetworks::Post StationNetworks::connectionsetting(Settings& settings, const ConnectionKeys& keys)
{
    const std::string portText = settings.setting(keys::kConnections, keys.port);
    // An empty port setting becomes 80 before StrToInt; the proxy server is read only when the
    // proxy-use flag is on, and urlPort is worked out from it afterwards.
    Post p{nullptr, {}, 0, {}, StrToInt(portText.empty() ? "80" : portText)};
    if (settings.flag(keys::kConnections, keys.proxyUse))
        p.proxyServer = settings.setting(keys::kConnections, keys.proxyServer);
    p.urlPort = urlPort(p.proxyPort, p.proxyServer);
    return p;
}

std::vector<StationNetworks::Post> StationNetworks::posts(Settings& settings)
{
    std::vector<Post> out;
    // The connection is read only for a URL that is set.
    auto add = [&](const char* name, const std::string& url, const std::function<Post()>& connection) {
        // A network whose URL is empty is left out, and its connection settings are never read.
        if (url.empty())
            return;
        Post p = connection();
        p.name = name;
        p.url = url;
        out.push_back(std::move(p));
    };
    // The output keeps this order; the lightning URL is added only when "wunderground lightning"
    // is on.
    for (const StoredUrl* u : {&kWundergroundUrl, &kLightningUrl, &kNetworkUrl, &kWeatherbugUrl, &kAwekasUrl, &kWedalUrl})
        if (u != &kLightningUrl || settings.flag(keys::kConnections, kLightning))
            add(u->name, settings.setting(kUrls, u->key), [&] { return connectionsetting(settings, *u->connection); });
    // The two settings are joined, so the formatted post is skipped only when both are empty.
    add("Wunderground formatted", settings.setting(kFormatted, kMimeUrl) + settings.setting(kFormatted, kMimeUrlData),
        [&] { return connectionsetting(settings, kWundergroundConnection); });
    // HamWeather's client keeps no proxy.
    add("HamWeather", settings.setting(kHamweatherUrl, "url"), [&] {
        const int32_t port = StrToInt(hamweatherport(settings));
        // No proxy server is passed, so the URL port is the setting itself unless that is 80.
        return Post{nullptr, {}, urlPort(port, {}), {}, port};
    });
    return out;
}

StationNetworks::StationNetworks(Run& r) : Subsystem(r)
{
    // Both clients run the event loop through the same pump.
    auto pump = [this] { return run.loop.pump(); };
    HttpEvents& w = httpwunderground.events;
    w.pump = pump;
    w.onConnected = [this](int c, const std::string& d) { httpwundergroundConnected(c, d); };
    w.onDisconnected = [this](int c, const std::string& d) { httpwundergroundDisconnected(c, d); };
    w.onStatus = [this](const std::string& v, int c, const std::string& d) { httpwundergroundStatus(v, c, d); };
    w.onError = [this](int c, const std::string& d) { httpwundergroundError(c, d); };
    HttpEvents& h = httphamweather.events;
    h.pump = pump;
    h.onConnected = [this](int c, const std::string& d) { httphamweatherConnected(c, d); };
    h.onDisconnected = [this](int c, const std::string& d) { httphamweatherDisconnected(c, d); };
    h.onError = [this](int c, const std::string& d) { httphamweatherError(c, d); };
    // Certificates of https networks that do not verify are pinned in the program folder.
    auto log = [this](const std::string& m) { run.Log(m); };
    // Both clients log their SSL status and check certificates against the run's location.
    w.onSSLStatus = h.onSSLStatus = log;
    httpwunderground.trust = httphamweather.trust = Trust(run.st.location);
}

void StationNetworks::stop()
{
    // Both clients are interrupted, whichever one has a request under way.
    httpwunderground.Interrupt();
    httphamweather.Interrupt();
}

// ---- the agenda items

void StationNetworks::flagged(bool& flag, void (StationNetworks::*post)())
{
    // The flag is up only for the post, so the events the post raises log under that network's
    // texts.
    flag = true;
    (this->*post)();
    flag = false;
}

// The user's network keeps the time-out the client has from the item before.
void StationNetworks::donetwork() { flagged(doingnetwork, &StationNetworks::networkupload); }

void StationNetworks::doweatherbug()
{
    httpwunderground.Timeout = run.st.httptimeout;
    flagged(doingweatherbug, &StationNetworks::weatherbug);
}

void StationNetworks::dowunderground()
{
    httpwunderground.Timeout = run.st.httptimeout;
    wunderground();
}

void StationNetworks::dowundergroundweddal()
{
    httpwunderground.Timeout = run.st.httptimeout;
    flagged(doingwedal, &StationNetworks::wundergroundwedal);
}

void StationNetworks::dowundergroundawekas()
{
    httpwunderground.Timeout = run.st.httptimeout;
    flagged(doingawekas, &StationNetworks::wundergroundawekas);
}

void StationNetworks::dohamweather()
{
    // The "timer" setting, 30 when not set, narrowed to 16 bits.
    httphamweather.Timeout = toInt16(run.number("Hamweather", "timer", 30));
    hamweather();
}

void StationNetworks::doformatedmimehttpget()
{
    // With this flag set, wunderground takes the formatted MIME URL in place of the stored
    // Wunderground one.
    mimehttpget = true;
    httpwunderground.Timeout = run.st.httptimeout;
    wunderground();
}

// ---- the posts

void StationNetworks::connectionsetup(const ConnectionKeys& keys)
{
    const Post p = connectionsetting(run.settings, keys);
    // The port setting is used both as the proxy and as the firewall port.
    httpwunderground.ProxyPort = p.proxyPort;
    httpwunderground.FirewallPort = p.proxyPort;
    // Without "yes" the client keeps the proxy it has.
    if (run.flag(keys::kConnections, keys.proxyUse))
        httpwunderground.ProxyServer = p.proxyServer;
    // This reads the client's ProxyServer and not p.proxyServer. A proxy kept from an earlier item
    // therefore still turns the URL port to 0.
    httpwunderground.URLPort = urlPort(p.proxyPort, httpwunderground.ProxyServer);
}

void StationNetworks::poststored(const StoredUrl& stored)
{
    connectionsetup(*stored.connection);
    const std::string url = run.setting(kUrls, stored.key);
    post(httpwunderground, url);
}

bool StationNetworks::post(HttpClient& client, const std::string& url)
{
    // tryclient returns false on a failed request, and lastclienterror then holds its text; a
    // success is recorded with an empty error.
    const bool sent = tryclient([&] { client.Get(url); });
    // The record names the port the post went to, also when the URL names none.
    run.record.request("post", client.RequestURL, sent ? "" : lastclienterror);
    return sent;
}

void StationNetworks::networkupload() { poststored(kNetworkUrl); }
void StationNetworks::weatherbug() { poststored(kWeatherbugUrl); }
void StationNetworks::wundergroundawekas() { poststored(kAwekasUrl); }
void StationNetworks::wundergroundwedal() { poststored(kWedalUrl); }

std::string StationNetworks::misseddatapath()
{
    const std::string folder = run.setting("New datafiles location", "location");
    return joinPath(folder.empty() ? run.st.location : folder, kMissedDataFile);
}

void StationNetworks::wunderground()
{
    connectionsetup(*kWundergroundUrl.connection);
    std::string url = run.setting(kUrls, kWundergroundUrl.key);
    if (mimehttpget)
        url = run.setting(kFormatted, kMimeUrl) + run.setting(kFormatted, kMimeUrlData);
    // The "latest data missed" flag is reset to "no" before anything is sent.
    run.FTPIni().WriteString(kUrls, "latest data missed", "no");
    // With missed data the file's lines go instead of the current URL (the host puts the
    // current observation there too).
    const std::string missed = misseddatapath();
    // The lightning post below goes out in both cases.
    if (fileExists(missed))
        resendmisseddata(missed);
    else
        post(httpwunderground, url);
    if (run.flag(keys::kConnections, kLightning))
        post(httpwunderground, run.setting(kUrls, kLightningUrl.key));
}

void StationNetworks::resendmisseddata(const std::string& path)
{
    // Lines A, B, C: if A fails with StatusCode 0, B and C are kept unsent without a request. If A
    // fails with a status from the server, B and C are still tried.
    const StringList lines = readTextLines(path);
    StringList unsent;
    bool serverAnswers = true;
    for (const std::string& line : lines) {
        if (noUrl(line))
            continue;
        // When the server could not be reached at all, the other lines would only wait for
        // the time-out each: they stay for the next run.
        if (!serverAnswers) {
            unsent.push_back(line);
            continue;
        }
        // Headers are cleared for each line so none carry over from the request before.
        httpwunderground.ResetHeaders();
        // Scoped to one line, so the agenda is held only while that request runs.
        Suspension suspended(run.st.httpdownloading2);
        if (post(httpwunderground, line)) {
            run.Log("Wunderground missed data logged " + maskUrlSecrets(line));
        } else {
            unsent.push_back(line);
            serverAnswers = httpwunderground.StatusCode != 0;
        }
    }
    keepunsent(path, lines, unsent);
}

// The file keeps exactly the lines that did not go out, and whatever the host added to it
// meanwhile; it goes when nothing is left.
void StationNetworks::keepunsent(const std::string& path, const StringList& read, StringList unsent)
{
    try {
        const StringList now = readTextLines(path);
        if (now.size() > read.size() && std::equal(read.begin(), read.end(), now.begin()))
            std::copy_if(now.begin() + static_cast<long>(read.size()), now.end(), std::back_inserter(unsent),
                         [](const std::string& l) { return !noUrl(l); });
    } catch (const FileError&) {
        // Gone or unreadable now: what was read decides.
    }
    // A file that cannot be changed stays as it was: its lines go again next time.
    if (!unsent.empty()) {
        try {
            replaceTextLines(path, unsent);
        } catch (const FileError& e) {
            run.Log(e.what());
        }
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        run.Log("Cannot delete " + path + ": " + std::strerror(errno));
    }
}

void StationNetworks::hamweather()
{
    const std::string port = hamweatherport(run.settings);
    const int32_t number = StrToInt(port);
    // The URL port depends on whatever proxy server the HamWeather client already has; the port
    // setting also becomes its proxy port.
    httphamweather.URLPort = urlPort(number, httphamweather.ProxyServer);
    httphamweather.ProxyPort = number;
    const std::string url = run.setting(kHamweatherUrl, "url");
    httphamweather.ResetHeaders();
    Suspension suspended(run.st.httpdownloading2);
    if (post(httphamweather, url))
        run.Log("Ham weather data sent " + port);
}

// ---- the events

const StationNetworks::ServedNetwork& StationNetworks::served() const
{
    static const ServedNetwork kNetwork{"Network connected status: ", "Network complete", " with Network send"};
    static const ServedNetwork kAwekas{"Awekas connected status: ", "Awekas complete", " with Awekas"};
    static const ServedNetwork kWedal{"wedaal connected status: ", "wedaal complete", " with wedaal"};
    static const ServedNetwork kWeatherbug{"weather bug connected status: ", "weather bug complete",
                                           " with weather bug"};
    static const ServedNetwork kWunderground{"Wunderground connected status: ", "Wunderground complete",
                                             " with Wunderground"};
    // When several flags are up, the custom network wins, then AWEKAS, WeDaL and WeatherBug.
    // Wunderground and the formatted post fall through to the last texts.
    if (doingnetwork)
        return kNetwork;
    if (doingawekas)
        return kAwekas;
    if (doingwedal)
        return kWedal;
    if (doingweatherbug)
        return kWeatherbug;
    return kWunderground;
}

void StationNetworks::errorrecord(const std::string& Description, const char* suffix)
{
    run.Log(Description);
    // The error goes into the FTP log only when that log already exists; the suffix names the
    // network.
    if (run.log.ftplogexists())
        run.log.appendftplogerror("Error " + Description + suffix);
}

void StationNetworks::httpwundergroundConnected(int, const std::string& Description)
{
    run.Log(served().connected + Description);
}

void StationNetworks::httpwundergroundDisconnected(int, const std::string&) { run.Log(served().complete); }

void StationNetworks::httpwundergroundStatus(const std::string&, int, const std::string& Description)
{
    run.Log(Description);
}

void StationNetworks::httpwundergroundError(int, const std::string& Description)
{
    errorrecord(Description, served().errorSuffix);
}

void StationNetworks::httphamweatherConnected(int, const std::string& Description)
{
    run.Log("Hamweather connected status: " + Description);
}

void StationNetworks::httphamweatherDisconnected(int, const std::string&) { run.Log("Hamweather complete"); }

void StationNetworks::httphamweatherError(int, const std::string& Description)
{
    errorrecord(Description, " with Hamweather");
}

} // namespace skpush
