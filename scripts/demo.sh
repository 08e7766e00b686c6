#!/usr/bin/env bash
# The main job, end to end on this machine: installs what is missing, builds, prepares a
# station's program folder and settings store as a host would, runs skpush, and shows what
# the run left behind.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/deps.sh
echo "Building skpush (first time: a minute or two)..."
scripts/build.sh >/dev/null

demo="$repo/build/demo"
rm -rf "$demo"
mkdir -p "$demo/program" "$demo/store" "$demo/web/graphs" "$demo/web/data"
export SKPUSH_HOME="$demo/program" SKPUSH_STORE_DIR="$demo/store"
store="$repo/build/skpush-store"

# The station's web files, as the host renders them.
printf '<html><body>Station demo</body></html>\r\n' >"$demo/web/index.htm"
head -c 40000 /dev/urandom >"$demo/web/graphs/temperature.png"
head -c 120000 /dev/urandom >"$demo/web/webcam.jpg"
printf '12/12/2026 15:00 12.3 81 1012.4\r\n' >"$demo/web/data/realtime.txt"

# The host keeps "ftplog.txt"; skpush appends its summary when the file exists.
: >"$demo/program/ftplog.txt"
sed "s#@WEB@#$demo/web/#" scripts/demo/store.ini >"$demo/store.ini"
"$store" import "$demo/store.ini"
"$store" set "New webfiles location" location "$demo/web"

echo "== skpush run (session log) =="
rc=0
"$repo/build/skpush" || rc=$?
echo "== exit code $rc =="
echo
echo "== ftplog.txt =="
cat "$demo/program/ftplog.txt"
echo
echo "== store after the run =="
for key in "FTP program running|yes?" "FTP program running|count" \
           "Total bytes uploaded|value" "Total bytes uploaded day|value"; do
  printf '%-34s %s\n' "${key/|//}" "$("$store" get "${key%%|*}" "${key##*|}")"
done
echo "Files new: $("$store" list "Files new" | tr '\n' ' ')"
echo "Agenda left in the store: $("$store" list Agenda | wc -l) items"
echo
echo "The full session log is in $demo/program/ftplogfull.txt"
