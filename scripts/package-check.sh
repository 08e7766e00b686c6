#!/usr/bin/env bash
# Installs the packages that scripts/package.sh built (build/deb/) on this machine with apt-get,
# as a station owner would, tries the installed programs, and removes the packages again: their
# versions, their manual pages, that installing started and enabled nothing, and runs through
# the installed wrapper against ProFTPD on loopback (one station, and one of several with the
# window on Qt's offscreen platform), each in a home folder of its own. For CI: as root, with
# the test servers installed (scripts/deps.sh) and no skpush package installed before.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
version=$(dpkg-parsechangelog -S Version)

fail() {
  echo "package check: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "installs packages: run it as root"
if dpkg-query -W -f='${Status}' skpush 2>/dev/null | grep -q "install ok installed"; then
  fail "skpush is installed on this machine already; this check installs and removes it"
fi
work=$(mktemp -d)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q skpush skpush-window >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "$repo"/build/deb/skpush_"$version"_*.deb "$repo"/build/deb/skpush-window_"$version"_*.deb man-db

for program in skpush skpush-store timedreport skpush-run-once; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
  [ "$("$program" --version)" = "$program $version" ] || fail "$program --version: $("$program" --version)"
  echo "$program --version: $version"
  # The page shows the synopsis of the program's own --help.
  synopsis=$("$program" --help | sed -n '1s/^Usage: //p')
  LC_ALL=C MANWIDTH=160 man -P cat "$program" 2>/dev/null | grep -q -F -- "$synopsis" ||
    fail "the manual page $program(1) does not show: $synopsis"
done
man -w 5 skpush >/dev/null || fail "no manual page skpush(5)"
echo "manual pages: $(man -w skpush), $(man -w 5 skpush)"
# Headless machines need no Qt: skpush loads the window module only when there is a display.
if ldd /usr/bin/skpush | grep -q libQt6; then fail "skpush links Qt"; fi
# The user units as systemd reads them (where systemd is installed): no complaint.
if command -v systemd-analyze >/dev/null; then
  units=/usr/lib/systemd/user
  complaints=$(systemd-analyze verify --man=no $units/skpush.service $units/skpush.timer $units/skpush@.service \
    $units/skpush@.timer 2>&1) || fail "the units: $complaints"
  [ -z "$complaints" ] || fail "the units: $complaints"
  echo "systemd user units: verified"
fi
# Installing enables and starts nothing.
if ls /etc/systemd/user/*.wants/skpush* >/dev/null 2>&1; then fail "the package enabled a unit"; fi
for pid in $(pgrep -x skpush || true); do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != /usr/bin/skpush ] || fail "the installed skpush runs"
done

# ProFTPD with explicit FTPS, as the example settings say.
site=$work/site
mkdir -p "$site/public_html/weather" "$work/certs"
password=pkg-check-$RANDOM$RANDOM
python3 tests/servers/proftpdserver.py --root "$site" --user station --password "$password" --tls explicit \
  --certdir "$work/certs" >"$work/server.out" 2>"$work/server.err" </dev/null &
server=$!
for _ in $(seq 100); do
  grep -q '^PORT ' "$work/server.out" && break
  sleep 0.1
done
port=$(awk '/^PORT /{print $2}' "$work/server.out")
[ -n "$port" ] || fail "ProFTPD did not start: $(cat "$work/server.err")"

examples=/usr/share/doc/skpush/examples
settings() { # the example's settings that stay, for this server
  sed -e "s/^FTPHost=.*/FTPHost=127.0.0.1/" -e "s/^FTP Port=.*/FTP Port=$port/" \
    -e "s/^FTPPassword=.*/FTPPassword=$password/" "$examples/settings.ini" >"$1"
}
# A run of the installed wrapper in a home folder of its own; its output in $work/NAME.out.
run() { # name home args...
  local name=$1 home=$2
  shift 2
  if ! env -i PATH=/usr/bin:/bin HOME="$home" "$@" >"$work/$name.out" 2>&1; then
    cat "$work/$name.out" >&2
    fail "the run $name failed"
  fi
  grep -q "^skpush-run-once: the run went well$" "$work/$name.out" || fail "the run $name: $(cat "$work/$name.out")"
  if grep -q -F "$password" "$work/$name.out"; then fail "the password is in the output of the run $name"; fi
}

# One station, as the manual page of skpush-run-once sets it up.
home=$work/one
mkdir -p "$home/.config/skpush" "$home/station/web"
cp "$examples/standalone.conf" "$home/.config/skpush/"
settings "$work/one.ini"
env -i PATH=/usr/bin:/bin HOME="$home" skpush-store import "$work/one.ini"
# The settings checked through the installed wrapper, as the set-up's next step.
if ! env -i PATH=/usr/bin:/bin HOME="$home" timeout 120 skpush-run-once --check >"$work/check.out" 2>&1; then
  fail "skpush-run-once --check: $(cat "$work/check.out")"
fi
if grep -q -F "$password" "$work/check.out"; then fail "the password is in the output of the check"; fi
echo "the check: $(tail -n 1 "$work/check.out")"
echo "<html>one</html>" >"$home/station/web/index.htm"
run one "$home" timeout 300 skpush-run-once
cmp "$home/station/web/index.htm" "$site/public_html/weather/index.htm" || fail "index.htm did not arrive"
echo "one station: the run went well"

# One of several stations, with the window (the module installed by skpush-window).
home=$work/several
mkdir -p "$home/.config/skpush" "$home/hill-web"
sed 's|^WEB_DIR=.*|WEB_DIR=$HOME/hill-web|' "$examples/standalone.conf" >"$home/.config/skpush/hill.conf"
settings "$work/hill.ini"
env -i PATH=/usr/bin:/bin HOME="$home" SKPUSH_STORE_DIR="$home/.local/share/skpush/hill" skpush-store import "$work/hill.ini"
echo "<html>hill</html>" >"$home/hill-web/hill.htm"
run hill "$home" QT_QPA_PLATFORM=offscreen timeout 300 skpush-run-once hill
cmp "$home/hill-web/hill.htm" "$site/public_html/weather/hill.htm" || fail "hill.htm did not arrive"
[ -f "$home/.local/share/skpush/hill/skpush-run.json" ] || fail "the station hill has no record in its folder"
if grep -q "without its window" "$work/hill.out"; then fail "the window: $(grep "without its window" "$work/hill.out")"; fi
echo "one of several stations, with its window: the run went well"
