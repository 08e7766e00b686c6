#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds, starts a local
# FTPS server (ProFTPD), a local SFTP server, a weather network's endpoint, an APRS-IS server
# and a local mail server, prepares a station's program folder, web files and settings store
# as a host would, runs skpush once against each upload server (each run also posts the
# station's data and mails a report and a warning), and shows what arrived and what the runs
# left behind. The FTPS run also serves the other servers from the same ProFTPD, a user each
# (the second server, the WAP server, an other server, the anything-weather service), and
# downloads from an AWS09 station's server. Each run also fetches a station's METAR report and
# a neighbour's webcam picture (which goes up again) from local web servers. The FTPS run also
# corrects the clock from a local web clock page (without the privilege to set the machine's
# clock, so the run shows the refusal).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/deps.sh
echo "Building skpush (first time: a minute or two)..."
scripts/build.sh >/dev/null

demo="$repo/build/demo"
rm -rf "$demo"
mkdir -p "$demo/program/downloads" "$demo/store" "$demo/web/graphs" "$demo/web/data" "$demo/logs" "$demo/metar"
export SKPUSH_HOME="$demo/program" SKPUSH_STORE_DIR="$demo/store"
store="$repo/build/skpush-store"

# The station's web files, as the host renders them.
page() { printf '<html><head><title>%s</title></head><body>%s</body></html>\r\n' "$1" "$(head -c "$2" /dev/zero | tr '\0' 'x')" >"$demo/web/$1"; }
page index.htm 6000
page forecast.htm 12000
page records.htm 20000
for g in temperature.png tempdial.gif raindial.gif curr24hourgraph.gif; do
  head -c $((20000 + RANDOM % 40000)) /dev/urandom >"$demo/web/graphs/$g"
done
head -c 150000 /dev/urandom >"$demo/web/webcam.jpg"
printf '12/12/2026 15:00 12.3 81 1012.4 3.2 225\r\n' >"$demo/web/skraw.txt"
printf '12/12/2026 15:00:10 12.3 81 1012.4\r\n' >"$demo/web/data/realtime.txt"
# The report and the warning text the host writes for the e-mails.
printf 'Temperature 12.3\xc2\xb0C, humidity 81%%\r\nPressure 1012.4 hPa, wind 3.2 m/s from 225\xc2\xb0\r\n' >"$demo/web/report.txt"
printf 'Frost expected tonight: -3\xc2\xb0C at 05:00\r\n' >"$demo/web/emailmessage.txt"
# The WAP pages, and the data file the anything-weather service takes.
for w in index.wml index1.wml; do printf '<?xml version="1.0"?>\r\n<wml><card><p>12.3 C</p></card></wml>\r\n' >"$demo/web/$w"; done
printf 'date,time,temp,hum,baro\r\n12/12/2026,15:00,12.3,81,1012.4\r\n' >"$demo/logs/demostation.csv"

# The servers: the user's web space on each, with the directories the settings name.
servers=()
cleanup() { for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
start_server() { # script args... → sets $port (not in a subshell, so that cleanup knows the server)
  local script=$1 out="$demo/server${#servers[@]}.out" err="$demo/server${#servers[@]}.err"
  shift
  /usr/bin/python3 "$repo/tests/servers/$script" "$@" >"$out" 2>"$err" </dev/null &
  servers+=($!)
  for _ in $(seq 100); do
    if grep -q '^PORT ' "$out"; then port=$(awk '/^PORT /{print $2}' "$out"); return; fi
    sleep 0.1
  done
  echo "The server $script did not start: $(cat "$err")" >&2
  exit 1
}
for site in ftp-site sftp-site; do
  mkdir -p "$demo/$site/www/dials" "$demo/$site/www/graphs" "$demo/$site/www/webcam" "$demo/$site/www/data"
done
login=(--user station --password demo-password)
# The other servers' users on the FTPS server: user, password, home.
others=(second second-pw "$demo/second-site" wap wap-pw "$demo/wap-site" mirror mirror-pw "$demo/mirror-site"
        ftpuser m4rb@ze "$demo/anything-weather-site")
accounts=()
for ((i = 0; i < ${#others[@]}; i += 3)); do accounts+=(--account "${others[@]:i:3}"); mkdir -p "${others[i+2]}"; done
mkdir -p "$demo/wap-site/mobile/wap" "$demo/mirror-site/copies" "$demo/anything-weather-site/vanebox" "$demo/aws09-site/data"
printf 'BUFR demo observation\r\n' >"$demo/aws09-site/data/050289_45134585542784.bfr"
# The web servers of the downloads: a decoded METAR report where the NWS keeps them, and a
# neighbour's webcam picture behind a log-in.
mkdir -p "$demo/metar-site/data/observations/metar/decoded" "$demo/neighbour-site/cam"
printf '%s\r\n' "LONDON / HEATHROW AIRPORT, United Kingdom (EGLL) 51-29N 000-27W 24M" \
  "Dec 12, 2026 - 10:20 AM EST / 2026.12.12 1520 UTC" "Wind: from the SW (220 degrees) at 9 MPH (8 KT):0" \
  "Visibility: greater than 7 mile(s):0" "Temperature: 46 F (8 C)" "Dew Point: 41 F (5 C)" \
  "Relative Humidity: 81%" "Pressure (altimeter): 29.88 in. Hg (1012 hPa)" \
  "ob: EGLL 121520Z 22008KT 9999 FEW030 08/05 Q1012" \
  "cycle: 15" >"$demo/metar-site/data/observations/metar/decoded/EGLL.TXT"
head -c 40000 /dev/urandom >"$demo/neighbour-site/cam/webcam.jpg"
# ProFTPD with explicit FTPS and a self-signed certificate, which the first run pins.
start_server proftpdserver.py --root "$demo/ftp-site" "${login[@]}" --tls explicit --certdir "$demo" "${accounts[@]}"
ftp_port=$port
start_server sshdserver.py --root "$demo/sftp-site" "${login[@]}"; sftp_port=$port
# The AWS09 station's server: plain FTP, on a port of its own.
start_server proftpdserver.py --root "$demo/aws09-site" "${login[@]}"; aws_port=$port
# A weather network's upload endpoint and an APRS-IS server, each recording what it receives.
start_server httpserver.py --log "$demo/network-requests.txt"; http_port=$port
start_server aprsserver.py --log "$demo/aprs-lines.txt"; aprs_port=$port
# The METAR reports come from a local server instead of the NWS's.
start_server httpserver.py --root "$demo/metar-site" --log "$demo/download-requests.txt"; metar_port=$port
export SKPUSH_METAR_HTTP_URL="http://127.0.0.1:$metar_port/data/observations/metar/decoded/"
start_server httpserver.py --root "$demo/neighbour-site" --auth neighbour neighbour-pw \
  --log "$demo/download-requests.txt"; data_port=$port
echo "FTPS server (ProFTPD) on 127.0.0.1:$ftp_port, SFTP server (OpenSSH's sshd) on 127.0.0.1:$sftp_port"
echo "Weather network on http://127.0.0.1:$http_port, APRS-IS server on 127.0.0.1:$aprs_port"
echo "METAR reports on http://127.0.0.1:$metar_port, a neighbour's webcam on http://127.0.0.1:$data_port"
# A web clock page in the web clock's layout, showing the time now.
mkdir -p "$demo/webclock"
printf '<html><body><table><tr><td align="center"><font size="7" color="white"><b>%s<br></b></font></td></tr></table></body></html>\r\n' \
  "$(date +%H:%M:%S)" >"$demo/webclock/timezone.cgi"
start_server httpserver.py --root "$demo/webclock" --log "$demo/clock-requests.txt"
export SKPUSH_CLOCK_URL="http://127.0.0.1:$port/timezone.cgi?Pacific/d/-8"
echo "Web clock on ${SKPUSH_CLOCK_URL%%\?*}"
# The mail server offers STARTTLS (with its own self-signed certificate) and AUTH.
mkdir -p "$demo/mail-cert"
start_server smtpserver.py --tls starttls --certdir "$demo/mail-cert" --user station \
  --password demo-mail-password --auth-optional --out "$demo/mail"; smtp_port=$port
echo "Mail server on 127.0.0.1:$smtp_port"

# The host keeps "ftplog.txt"; skpush appends its summary when the file exists.
: >"$demo/program/ftplog.txt"

run() { # title port [sftp]
  sed -e "s#@WEB@#$demo/web/#" -e "s#@PORT@#$2#" -e "s#@HTTPPORT@#$http_port#" -e "s#@APRSPORT@#$aprs_port#" \
    -e "s#@SMTPPORT@#$smtp_port#" -e "s#@AWSPORT@#$aws_port#" -e "s#@METAR@#$demo/metar#" \
    -e "s#@DATAPORT@#$data_port#" scripts/demo/store.ini >"$demo/store.ini"
  "$store" import "$demo/store.ini"
  "$store" set "New webfiles location" location "$demo/web"
  "$store" set "New logfiles location" location "$demo/logs"
  if [ "${3:-}" = sftp ]; then
    "$store" set "use sftp" option yes
  else
    "$store" set "use sftp" option no
    "$store" set Connections "use FTPS" yes
    "$store" set Connections "use FTPS explicit" yes
    # The other servers are on the FTPS server (by FTPS, as the main server is reached).
    for item in do2ndserverupload doanythingweather AWS09download "clock sync"; do "$store" add "Agenda email" "$item"; done
    for item in dowapupload dootherftpsevers; do "$store" add Agenda "$item"; done
    export SKPUSH_ANYTHING_WEATHER_HOST="127.0.0.1:$2"
  fi
  if [ "${3:-}" != sftp ]; then
    # Before the first run, as a new user would: the settings' servers, each logged on to once.
    echo
    echo "== skpush --check: every server of the settings, logged on to; nothing sent =="
    crc=0
    "$repo/build/skpush" --check || crc=$?
    echo "== exit code $crc =="
  fi
  echo
  echo "== skpush run: $1 (session log) =="
  rc=0
  # The demo never sets this machine's clock: as root, skpush runs without the privilege.
  nopriv=()
  if [ "$(id -u)" -eq 0 ]; then nopriv=(setpriv --bounding-set=-sys_time --); fi
  "${nopriv[@]}" "$repo/build/skpush" 2>&1 | tee "$demo/session-${3:-ftps}.txt" || rc=$?
  echo "== exit code $rc =="
  cp "$demo/program/skpush-run.json" "$demo/record-${3:-ftps}.json"
}
run "FTPS upload" "$ftp_port"
run "SFTP upload" "$sftp_port" sftp

for site in ftp-site sftp-site second-site wap-site mirror-site anything-weather-site; do
  echo
  echo "== what arrived on the ${site%-site} server =="
  (cd "$demo/$site" && find . -type f -printf '%-34P %8s bytes\n' | sort)
done
echo
echo "== known_hosts (the SFTP server's host key, recorded on first use) =="
cat "$demo/program/known_hosts" 2>/dev/null || echo "(none)"
echo
echo "== downloaded from the AWS09 station =="
(cd "$demo/program" && find . -name REAWS09data.txt -printf '%-34P %8s bytes\n')
echo
echo "== the METAR report of EGLL, fetched by each run (metar/EGLL.met), and its station log =="
tr -d '\r' <"$demo/metar/EGLL.met" | sed 's/^/   | /'
echo "-- EGLLlog.met (the first line of the report before the last run's):"
tr -d '\r' <"$demo/metar/EGLLlog.met" | sed 's/^/   | /'
echo
echo "== what the METAR and webcam servers were asked for (one request a line) =="
cut -f1 "$demo/download-requests.txt"
echo
echo "== what the weather network received (one request a line) =="
cut -f1 "$demo/network-requests.txt"
echo
echo "== what the APRS-IS server received (connection, line) =="
cat "$demo/aprs-lines.txt"
echo
echo "== what the web clock received (one request a line), and what the run made of it =="
cut -f1 "$demo/clock-requests.txt"
grep -a -e '^Clock' -e '^The clock' "$demo/session-ftps.txt" || true
echo
echo "== what arrived on the mail server =="
for meta in $(ls "$demo/mail"/*.meta 2>/dev/null | sort -V); do
  n=$(basename "$meta" .meta)
  echo "-- message $n: $(grep -m1 '^subject ' "$meta" | cut -c9-)"
  printf '   from %s to %s; TLS %s, logged in as %s\n' "$(grep -m1 '^from ' "$meta" | cut -c6-)" \
    "$(grep '^rcpt ' "$meta" | cut -c6- | paste -sd, -)" "$(grep -m1 '^tls ' "$meta" | cut -c5-)" \
    "$(grep -m1 '^auth ' "$meta" | cut -c6-)"
  tr -d '\r' <"$demo/mail/$n.part-0" | sed 's/^/   | /'
done
echo
echo "== ftplog.txt (tail) =="
tail -n 30 "$demo/program/ftplog.txt"
echo
echo "== trusted-certificates.txt (the FTPS and mail servers' certificates, pinned by the check) =="
cat "$demo/program/trusted-certificates.txt"
echo
echo "== store after the runs =="
for key in "FTP program running|yes?" "Total bytes uploaded|value" "Total bytes uploaded day|value"; do
  printf '%-34s %s\n' "${key/|//}" "$("$store" get "${key%%|*}" "${key##*|}")"
done
echo
echo "== skpush-run.json of the SFTP run (the record of a run, for machines; the FTPS run's is record-ftps.json) =="
cat "$demo/record-sftp.json"
echo
echo "The full session log of the last run is in $demo/program/ftplogfull.txt"
