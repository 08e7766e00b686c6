// The weather networks: the station's data by HTTP GET to Wunderground (also in the formatted
// mode, with the resend of missed data and the lightning data), WeatherBug, AWEKAS, WeDaL,
// HamWeather and the user's own network. The host composes every URL; each post sends one,
// logs what its client reports, and returns.
#pragma once

#include "frame/subsystem.h"
#include "platform/httpclient.h"

#include <cstdint>
#include <string>
#include <vector>

namespace skpush {

class StationNetworks : public Subsystem {
public:
    explicit StationNetworks(Run& run);

    // A network's post as the settings give it: its URL, the port of a URL that names none
    // (0: the scheme's), and the proxy (empty: none).
    struct Post {
        const char* name;
        std::string url;
        int32_t urlPort = 0;
        std::string proxyServer;
        int32_t proxyPort = 80;
    };
    // The posts of every network whose URL is set (Wunderground's lightning data only when it
    // is asked for, its formatted mode when its URL is set). A port that is not a number
    // raises ConvertError.
    static std::vector<Post> posts(Settings& settings);

    // The agenda items: each sets its client's time-out and the flag that tells its events
    // which network is served, then posts.
    void donetwork();
    void doweatherbug();
    void dowunderground();
    void dowundergroundweddal();
    void dowundergroundawekas();
    void dohamweather();
    // Wunderground in the formatted mode, which stays on for the rest of the run.
    void doformatedmimehttpget();

    virtual void networkupload();
    virtual void weatherbug();
    virtual void wunderground();
    virtual void wundergroundwedal();
    virtual void wundergroundawekas();
    virtual void hamweather();

    void stop() override;

    // ---- the clients' events
    void httpwundergroundConnected(int StatusCode, const std::string& Description);
    void httpwundergroundDisconnected(int StatusCode, const std::string& Description);
    void httpwundergroundStatus(const std::string& HTTPVersion, int StatusCode, const std::string& Description);
    void httpwundergroundError(int ErrorCode, const std::string& Description);
    void httphamweatherConnected(int StatusCode, const std::string& Description);
    void httphamweatherDisconnected(int StatusCode, const std::string& Description);
    void httphamweatherError(int ErrorCode, const std::string& Description);

    // Wunderground, the user's network, WeatherBug, AWEKAS and WeDaL share one client.
    HttpClient httpwunderground;
    HttpClient httphamweather;

    // Which post runs, for the events of httpwunderground.
    bool doingnetwork = false;
    bool doingweatherbug = false;
    bool doingwedal = false;
    bool doingawekas = false;
    // The formatted mode: set by its item, never cleared during the run.
    bool mimehttpget = false;

    // The missed-data file: "misseddatawu2.txt" in the data-files folder.
    std::string misseddatapath();

private:
    struct ConnectionKeys {
        const char* port;
        const char* proxyServer;
        const char* proxyUse;
    };
    // A URL of "Weather wunderground url" and the connection it goes over.
    struct StoredUrl {
        const char* name;
        const char* key;
        const ConnectionKeys* connection;
    };
    static const StoredUrl kWundergroundUrl, kLightningUrl, kNetworkUrl, kWeatherbugUrl, kAwekasUrl, kWedalUrl;
    // The port, and the proxy when its use is asked for.
    static Post connectionsetting(Settings& settings, const ConnectionKeys& keys);
    struct ServedNetwork {
        const char* connected;
        const char* complete;
        const char* errorSuffix;
    };
    static const ConnectionKeys kWundergroundConnection;
    static const ConnectionKeys kAwekasConnection;

    // One GET of the URL on the client: logged, and recorded in the run's record. Returns
    // whether it went.
    bool post(HttpClient& client, const std::string& url);
    // Runs the post with its flag set around it.
    void flagged(bool& flag, void (StationNetworks::*post)());
    // Port and proxy of httpwunderground from the settings.
    void connectionsetup(const ConnectionKeys& keys);
    // One GET of the stored URL on httpwunderground.
    void poststored(const StoredUrl& stored);
    // Sends the URLs of the missed-data file; the file keeps the ones that did not go out.
    void resendmisseddata(const std::string& path);
    void keepunsent(const std::string& path, const StringList& read, StringList unsent);
    // The network the events of httpwunderground serve, by the flags.
    const ServedNetwork& served() const;
    // The error record of both clients: the session log and "ftplog.txt".
    void errorrecord(const std::string& Description, const char* suffix);
};

} // namespace skpush
