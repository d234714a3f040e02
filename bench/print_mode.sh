#!/usr/bin/env bash
# Print mode end to end: `tamsu -p` of one turn against a loopback
# OpenAI-compatible server (one stream of 1,000 small deltas) beside `curl -N`
# of the same request, peak memory of that turn, and `tamsu --version` for
# start-up. Run after scripts/build; needs hyperfine and /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
tamsu="$build/agent/cli/tamsu"
server_bin="$build/bench/tamsu_bench_print_mode_server"
work="$(mktemp -d)"
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$server_bin" > "$work/url" &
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
hyperfine --warmup 3 --runs 30 -N \
  "$tamsu -p --no-session hello" \
  "curl -sN -X POST -H 'content-type: application/json' -d '$request' $url/chat/completions"

echo
echo "Peak RSS of one print-mode turn (KiB):"
/usr/bin/time -f %M "$tamsu" -p --no-session hello 2>&1 >/dev/null | tail -1

echo
hyperfine --warmup 10 --runs 200 -N "$tamsu --version"
