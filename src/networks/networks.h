// The weather networks: the station's data by HTTP GET to Wunderground (also in the formatted
// mode), WeatherBug, AWEKAS, WeDaL, HamWeather and the user's own network. This build does not
// have the posts yet: each operation says so in the session log and the agenda goes on.
#pragma once

#include "frame/subsystem.h"

#include <cstdint>

namespace skpush {

class StationNetworks : public Subsystem {
public:
    using Subsystem::Subsystem;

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

    // Which post runs, for its events.
    bool doingnetwork = false;
    bool doingweatherbug = false;
    bool doingwedal = false;
    bool doingawekas = false;
    // The formatted mode: set by its item, never cleared during the run.
    bool mimehttpget = false;
    // The clients' time-outs in seconds.
    int64_t httpwundergroundTimeout = 30;
    int64_t httphamweatherTimeout = 30;

private:
    // Runs the post with its flag set around it.
    void flagged(bool& flag, void (StationNetworks::*post)());
};

} // namespace skpush
