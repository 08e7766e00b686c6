#!/usr/bin/env bash
# Start-up cost of skpush against a large store.
#
# The store holds 10 000 list entries spread over the list sections that start-up copies
# into their "... new" snapshot sections (the other-server, grouped, download/upload,
# FTP-down, extreme and plain file lists), and empty agendas. It is generated as an INI file
# and loaded with one `skpush-store import`, then copied afresh before every run, because a
# run consumes "Files" and "Remote Files".
#
# What is measured, and how:
#
#   start-up    From the moment before exec to the moment skpush writes the session-log line
#               "Permanent connection selected". That line is the last thing the start-up
#               does before it arms the one-second start timer: by then the process has
#               loaded, FormCreate has run, and the store has been opened, read and
#               snapshotted (the snapshot is one transaction, committed before the line).
#               The time before exec is bash's $EPOCHREALTIME in the subshell that then execs
#               skpush; each log line is stamped by a reader (perl, Time::HiRes) on a FIFO,
#               which the reader opens before skpush can start. stderr is line-buffered, so
#               every line is written as it is logged; a reader that lags can only make the
#               figure larger. Nothing has to be subtracted, and no timer wait is in it.
#
#   wall - 1 s  A cross-check: the whole process under /usr/bin/time with stderr to
#               /dev/null, less the fixed one-second start-timer wait. This is an upper bound
#               for the start-up: it also holds the end of run (a few store writes) and exit.
#
#   peak memory The maximum resident set size of the whole process, from /usr/bin/time -v
#               (the kernel's ru_maxrss). Without /usr/bin/time: the VmHWM of
#               /proc/<pid>/status, read every 20 ms until the process ends (the high-water
#               mark never falls, so the last read is the figure, less anything allocated in
#               the final 20 ms).
#
#   yardstick   The sqlite3 command-line shell doing the store work of the start-up on a
#               fresh copy of the same store: in one transaction it erases the snapshot
#               sections, copies the names of the same 10 000 rows into them with
#               INSERT ... SELECT, reads the rows back, and erases the consumed sections.
#               Its whole process (start to exit) is timed and measured the same way, and is
#               printed next to skpush's start-up.
#
# Targets: start-up (median of the runs) under 200 ms; peak memory (largest of the runs)
# under 30 MB (30 000 000 bytes).
#
# Usage, from the repository root after a build into build/ (built here when missing):
#   bench/startup.sh            RUNS=10 bench/startup.sh
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=$PWD/build
RUNS=${RUNS:-5}
ENTRIES=10000
TARGET_STARTUP_MS=200
TARGET_PEAK_BYTES=30000000

if [[ ! -x $BUILD/skpush || ! -x $BUILD/skpush-store ]]; then
    echo "building skpush into build/ ..." >&2
    cmake -S . -B "$BUILD" -G Ninja >/dev/null
    cmake --build "$BUILD" --target skpush skpush-store >/dev/null
fi
SKPUSH=$BUILD/skpush
STORETOOL=$BUILD/skpush-store
command -v perl >/dev/null || { echo "perl is needed to stamp the log lines" >&2; exit 1; }
TIME_BIN=
[[ -x /usr/bin/time ]] && TIME_BIN=/usr/bin/time
SQLITE=$(command -v sqlite3 || true)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/skpush-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home" "$WORK/store" "$WORK/pristine"
export SKPUSH_HOME=$WORK/home/ SKPUSH_STORE_DIR=$WORK/store/
STORE=$WORK/store/skorvelftp.ini.sqlite
PRISTINE=$WORK/pristine/skorvelftp.ini.sqlite

# The list sections that start-up snapshots, each with the section it is copied to.
SNAPSHOTS=(
    "FTP down remote files|FTP down remote files new"
    "FTP down remote files2|FTP down remote files2 new"
    "FTP down remote files3|FTP down remote files3 new"
    "Other ftp servers 1|Other ftp servers 1 new"
    "Other ftp servers 2|Other ftp servers 2 new"
    "Other ftp servers 3|Other ftp servers 3 new"
    "Other ftp servers r1|Other ftp servers r1 new"
    "Other ftp servers r2|Other ftp servers r2 new"
    "Other ftp servers r3|Other ftp servers r3 new"
    "Grouped local filenames|Grouped local filenames new"
    "Grouped remote filenames|Grouped remote filenames new"
    "Grouped local filenames2|Grouped local filenames2 new"
    "Grouped remote filenames2|Grouped remote filenames2 new"
    "Grouped local filenames3|Grouped local filenames3 new"
    "Grouped remote filenames3|Grouped remote filenames3 new"
    "Download upload URL|Download upload URL new"
    "Download upload URL2|Download upload URL new2"
    "Download upload URL3|Download upload URL new3"
    "FTP down metar stations|FTP down metar stations new"
    "Download upload local file|Download upload local file new"
    "Download upload remote file|Download upload remote file new"
    "Download upload local file2|Download upload local file new2"
    "Download upload remote file2|Download upload remote file new2"
    "Download upload local file3|Download upload local file new3"
    "Download upload remote file3|Download upload remote file new3"
    "Remote Files extreme|Remote Files extreme new"
    "Files extreme|Files extreme new"
    "Remote Files|Remote Files new"
    "Files|Files new"
)

# ---- the store: 10 000 entries dealt out over the sections, one import
printf '%s\n' "${SNAPSHOTS[@]%%|*}" | awk -v n="$ENTRIES" '
    { sections[NR - 1] = $0 }
    END {
        k = NR
        for (s = 0; s < k; ++s) {
            printf "[%s]\n", sections[s]
            for (i = s; i < n; i += k)
                printf "weather/data-%05d.htm=\n", i
        }
    }' >"$WORK/store.ini"
"$STORETOOL" --store "$PRISTINE" import "$WORK/store.ini"
rows=$("$STORETOOL" --store "$PRISTINE" export | grep -c '=' || true)
[[ $rows -eq $ENTRIES ]] || { echo "the store holds $rows entries, not $ENTRIES" >&2; exit 1; }

fresh_store() {
    rm -f "$STORE" "$STORE-wal" "$STORE-shm"
    cp "$PRISTINE" "$STORE"
    [[ -e $PRISTINE-wal ]] && cp "$PRISTINE-wal" "$STORE-wal"
    return 0
}

# ---- measurements

# One run with every log line stamped; prints "startup_ms first_line_ms".
stamped_run() {
    local fifo=$WORK/log.fifo stamps=$WORK/stamps.txt
    rm -f "$fifo"
    mkfifo "$fifo"
    # perl opens the FIFO itself, once it is loaded and compiled: until then the open for
    # skpush's stderr below waits, so no line can be written before the reader is ready.
    perl -MTime::HiRes=time -ne 'push @s, sprintf("%.6f %s", time, $_); END { print @s }' \
        "$fifo" >"$stamps" &
    local reader=$!
    (
        printf '%s\n' "$EPOCHREALTIME" >"$WORK/t0"
        exec "$SKPUSH" >/dev/null
    ) 2>"$fifo"
    wait "$reader"
    grep -q ' Doing abort procedure/program close\.\.\.$' "$stamps" ||
        { echo "the run did not reach its end of run:" >&2; cat "$stamps" >&2; exit 1; }
    awk -v t0="$(<"$WORK/t0")" '
        NR == 1 { first = $1 }
        / Permanent connection selected$/ && !done { startup = $1; done = 1 }
        END {
            if (!done) exit 1
            printf "%.1f %.1f\n", (startup - t0) * 1000, (first - t0) * 1000
        }' "$stamps"
}

# Whole-process wall time (ms) and peak resident memory (KiB) of a command, its output
# to /dev/null; prints "wall_ms peak_kib".
measured_run() {
    local t0 t1 peak
    if [[ -n $TIME_BIN ]]; then
        t0=$EPOCHREALTIME
        "$TIME_BIN" -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1
        t1=$EPOCHREALTIME
        peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt")
    else
        t0=$EPOCHREALTIME
        "$@" >/dev/null 2>&1 &
        local pid=$! hwm
        peak=0
        while [[ -r /proc/$pid/status ]]; do
            hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
            [[ -n $hwm && $hwm -gt $peak ]] && peak=$hwm
            sleep 0.02
        done
        wait "$pid"
        t1=$EPOCHREALTIME
    fi
    awk -v a="$t0" -v b="$t1" -v p="$peak" 'BEGIN { printf "%.1f %d\n", (b - a) * 1000, p }'
}

yardstick_sql() {
    local pair from to
    echo "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
    echo "BEGIN IMMEDIATE;"
    for pair in "${SNAPSHOTS[@]}"; do
        to=${pair#*|}
        echo "DELETE FROM setting WHERE section = '$to';"
    done
    for pair in "${SNAPSHOTS[@]}"; do
        from=${pair%%|*} to=${pair#*|}
        echo "INSERT INTO setting (section, ident, value) SELECT '$to', ident, '' FROM setting" \
            "WHERE section = '$from' ORDER BY id ON CONFLICT (section, ident) DO UPDATE SET value = '';"
    done
    for pair in "${SNAPSHOTS[@]}"; do
        from=${pair%%|*}
        echo "SELECT ident FROM setting WHERE section = '$from' ORDER BY id;"
    done
    echo "DELETE FROM setting WHERE section IN ('Agenda', 'Agenda email', 'Files', 'Remote Files');"
    echo "COMMIT;"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -n | tail -n 1; }

echo "skpush start-up bench: $ENTRIES list entries in ${#SNAPSHOTS[@]} snapshot sections, empty agendas, $RUNS runs"
[[ -n $TIME_BIN ]] || echo "(no /usr/bin/time: peak memory from /proc/<pid>/status VmHWM)"

: >"$WORK/startup" ; : >"$WORK/firstline" ; : >"$WORK/wall" ; : >"$WORK/peak"
for ((r = 1; r <= RUNS; ++r)); do
    fresh_store
    read -r startup first < <(stamped_run)
    echo "$startup" >>"$WORK/startup"
    echo "$first" >>"$WORK/firstline"
    if ((r == 1)); then
        copied=$("$STORETOOL" list "Files new" | wc -l)
        expected=$(awk '/^\[Files\]$/ { on = 1; next } /^\[/ { on = 0 } on' "$WORK/store.ini" | wc -l)
        [[ $copied -eq $expected ]] ||
            { echo "the run copied $copied names to \"Files new\", not $expected" >&2; exit 1; }
    fi
    fresh_store
    read -r wall peak < <(measured_run "$SKPUSH")
    echo "$wall" >>"$WORK/wall"
    echo "$peak" >>"$WORK/peak"
done

if [[ -n $SQLITE ]]; then
    yardstick_sql >"$WORK/yardstick.sql"
    : >"$WORK/ywall" ; : >"$WORK/ypeak"
    for ((r = 1; r <= RUNS; ++r)); do
        fresh_store
        read -r wall peak < <(measured_run "$SQLITE" -batch -init /dev/null "$STORE" \
            ".read $WORK/yardstick.sql")
        echo "$wall" >>"$WORK/ywall"
        echo "$peak" >>"$WORK/ypeak"
    done
    copied=$("$SQLITE" -batch -init /dev/null "$STORE" "SELECT count(*) FROM setting WHERE section LIKE '% new%'" 2>/dev/null)
    [[ $copied -eq $ENTRIES ]] || { echo "the yardstick copied $copied rows, not $ENTRIES" >&2; exit 1; }
fi

startup_med=$(median <"$WORK/startup")
startup_max=$(maximum <"$WORK/startup")
first_med=$(median <"$WORK/firstline")
wall_med=$(median <"$WORK/wall")
peak_max=$(maximum <"$WORK/peak")

mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k * 1024 / 1000000 }'; }
verdict() { if awk -v v="$1" -v t="$2" 'BEGIN { exit !(v < t) }'; then echo "met"; else echo "NOT met"; fi; }

yard_time="sqlite3 not installed" yard_peak=""
if [[ -n $SQLITE ]]; then
    yard_time=$(printf '%.1f ms whole process (median)' "$(median <"$WORK/ywall")")
    yard_peak=$(mb "$(maximum <"$WORK/ypeak")")
fi

echo
printf '%-44s %10s   %s\n' "" "skpush" "sqlite3 yardstick"
printf '%-44s %7.1f ms   %s\n' "start-up through FormCreate (median)" "$startup_med" "$yard_time"
printf '%-44s %7.1f ms\n' "start-up through FormCreate (slowest)" "$startup_max"
printf '%-44s %s\n' "  each run, in ms" "$(paste -sd' ' "$WORK/startup")"
printf '%-44s %7.1f ms\n' "  of which exec to the first log line" "$first_med"
printf '%-44s %7.1f ms\n' "whole process less the 1 s timer (median)" "$(awk -v w="$wall_med" 'BEGIN { print w - 1000 }')"
printf '%-44s %10s   %s\n' "peak memory (largest)" "$(mb "$peak_max")" "$yard_peak"
echo
echo "target: start-up under $TARGET_STARTUP_MS ms: $(verdict "$startup_med" "$TARGET_STARTUP_MS") (median ${startup_med} ms)"
echo "target: peak memory under 30 MB: $(verdict "$((peak_max * 1024))" "$TARGET_PEAK_BYTES") ($(mb "$peak_max"))"
