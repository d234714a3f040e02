#!/usr/bin/env bash
# Print mode end to end: `tamsu -p` of one stored turn against a loopback
# OpenAI-compatible server (one stream of 20 small deltas; DELTAS=N for
# another count) beside `curl -N` of the same request, run in turn. Prints, as
# medians of RUNS (15) runs after 3 warm-ups, the wall time, the CPU time
# (user plus system) and the peak resident set of each and tamsu's over
# curl's, beside the goals; then `tamsu --version` beside the same curl run,
# the share of the goal that starting the program takes; then the same turn
# with the store in memory (/dev/shm), where its syncs cost nothing; then the
# libraries one turn loads (libcurl and TLS only for https or a proxy); then the
# synchronous writes (fsync, fdatasync, sync_file_range) and the stat calls of
# one `tamsu -p` run, counted by strace; then `tamsu --version` under
# hyperfine. Each comparison prints the load and the cores it ran on; pin it
# to two quiet cores (taskset -c 2,3 bench/print_mode.sh). Run after
# scripts/build; needs curl and strace (scripts/setup installs both),
# hyperfine for the last part.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tamsu="$build/agent/cli/tamsu"
server_bin="$build/bench/tamsu_bench_print_mode_server"
stats="$build/bench/tamsu_bench_run_stats"
runs="${RUNS:-15}"
work="$(mktemp -d)"
server_pid=
memory_store=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work" ${memory_store:+"$memory_store"}' EXIT

"$server_bin" "${DELTAS:-20}" > "$work/url" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
url="$(cat "$work/url")"

mkdir -p "$work/store" "$work/home" "$work/project"
cat > "$work/store/settings.json" <<JSON
{"default_provider": "local", "default_model": "bench",
 "providers": [{"name": "local", "base_url": "$url"}], "retry": {"enabled": false}}
JSON
export TAMSU_STORAGE_ROOT="$work/store" HOME="$work/home" NO_PROXY=127.0.0.1
cd "$work/project"

request='{"model":"bench","stream":true,"messages":[{"role":"user","content":"hello"}]}'
load() { echo "(cores $(taskset -pc $$ | sed 's/.*: //'), load $(cut -d' ' -f1-3 /proc/loadavg))"; }
echo "One turn, medians of $runs (each tamsu run stores its turn in a new session of one store) $(load):"
"$stats" --runs "$runs" --label "tamsu -p" -- "$tamsu" -p hello \
  --vs --label "curl -N" -- curl -sN -X POST -H 'content-type: application/json' -d "$request" "$url/chat/completions"
echo "Goals: tamsu -p's wall time at most 1.3x curl -N's, its peak at most 18 MiB. $(load)"
echo
echo "tamsu's start alone (--version: the program and its linked libraries loaded, no turn) beside the same curl -N:"
"$stats" --runs "$runs" --label "tamsu -v" -- "$tamsu" --version \
  --vs --label "curl -N" -- curl -sN -X POST -H 'content-type: application/json' -d "$request" "$url/chat/completions"

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  memory_store="$(mktemp -d -p /dev/shm tamsu-bench-XXXXXX)"
  cp "$work/store/settings.json" "$memory_store/"
  echo
  echo "The same turn with the store in memory (its syncs cost nothing there) beside the same curl -N $(load):"
  "$stats" --runs "$runs" --label "tamsu -p" -- env TAMSU_STORAGE_ROOT="$memory_store" "$tamsu" -p hello \
    --vs --label "curl -N" -- curl -sN -X POST -H 'content-type: application/json' -d "$request" "$url/chat/completions"
fi

echo
echo "Libraries one tamsu -p run maps (from the dynamic loader's report; libcurl and TLS only for https or a proxy):"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/loader" "$tamsu" -p hello >/dev/null
for how in "needed by" "dynamically loaded by"; do
  printf '%s: ' "$([ "$how" = "needed by" ] && echo "at start" || echo "opened later")"
  libraries="$(sed -n "s/.*file=\([^ ]*\) \[0\]; *$how.*/\1/p" "$work"/loader.* | sort -u | tr '\n' ' ')"
  echo "${libraries:-none}"
done
echo
echo "Synchronous writes of one tamsu -p run (a store that exists already):"
if command -v strace >/dev/null 2>&1; then
  strace -f -c -e trace=fsync,fdatasync,sync_file_range -o "$work/strace" "$tamsu" -p hello >/dev/null
  awk '$NF ~ /^(fsync|fdatasync|sync_file_range)$/ { n[$NF] = $4 }
       END { printf "fsync %d   fdatasync %d   sync_file_range %d\n", n["fsync"], n["fdatasync"], n["sync_file_range"] }' \
    "$work/strace"
  strace -f -c -e trace=newfstatat,stat,lstat,statx,readlink -o "$work/strace" "$tamsu" -p hello >/dev/null
  awk '$NF ~ /^(newfstatat|stat|lstat|statx|readlink)$/ { n += $4 } END { printf "stat and readlink calls %d\n", n }' \
    "$work/strace"
else
  echo "strace is not installed (scripts/setup installs it)"
fi

if command -v hyperfine >/dev/null 2>&1; then
  echo
  hyperfine --warmup 10 --runs 200 -N "$tamsu --version"
fi
