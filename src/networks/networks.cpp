#include "networks/networks.h"

#include "platform/convert.h"

namespace skpush {

void StationNetworks::flagged(bool& flag, void (StationNetworks::*post)())
{
    flag = true;
    (this->*post)();
    flag = false;
}

void StationNetworks::donetwork() { flagged(doingnetwork, &StationNetworks::networkupload); }

void StationNetworks::doweatherbug()
{
    httpwundergroundTimeout = run.st.httptimeout;
    flagged(doingweatherbug, &StationNetworks::weatherbug);
}

void StationNetworks::dowunderground()
{
    httpwundergroundTimeout = run.st.httptimeout;
    wunderground();
}

void StationNetworks::dowundergroundweddal()
{
    httpwundergroundTimeout = run.st.httptimeout;
    flagged(doingwedal, &StationNetworks::wundergroundwedal);
}

void StationNetworks::dowundergroundawekas()
{
    httpwundergroundTimeout = run.st.httptimeout;
    flagged(doingawekas, &StationNetworks::wundergroundawekas);
}

void StationNetworks::dohamweather()
{
    httphamweatherTimeout = toInt16(run.number("Hamweather", "timer", 30));
    hamweather();
}

void StationNetworks::doformatedmimehttpget()
{
    mimehttpget = true;
    httpwundergroundTimeout = run.st.httptimeout;
    wunderground();
}

void StationNetworks::networkupload() { notAvailable("networkupload"); }
void StationNetworks::weatherbug() { notAvailable("weatherbug"); }
void StationNetworks::wunderground() { notAvailable("wunderground"); }
void StationNetworks::wundergroundwedal() { notAvailable("wundergroundwedal"); }
void StationNetworks::wundergroundawekas() { notAvailable("wundergroundawekas"); }
void StationNetworks::hamweather() { notAvailable("hamweather"); }

} // namespace skpush
