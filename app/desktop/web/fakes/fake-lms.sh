#!/bin/sh
# A fake LM Studio command-line tool for end-to-end flows: every call is
# appended to "$FAKE_LMS_STATE/calls" (its arguments, one line), and it
# answers like `lms` for one installed chat model, "fake-model", whose
# server and loaded state live in files under $FAKE_LMS_STATE. The server
# runs on the port `server start --port N` names (the test's own model
# server listens there), 1234 when none is named.
state="${FAKE_LMS_STATE:?FAKE_LMS_STATE is not set}"
echo "$*" >> "$state/calls"
model='"type": "llm", "modelKey": "fake-model", "displayName": "Fake Model", "architecture": "llama", "sizeBytes": 1048576, "maxContextLength": 4096'
case "$1 $2" in
  "--version "*) echo "lms 0.3.0" ;;
  "server status")
    if [ -e "$state/running" ]; then echo "The server is running on port $(cat "$state/running")."; else echo "The server is not running."; fi ;;
  "server start")
    port=1234
    while [ $# -gt 0 ]; do
      if [ "$1" = "--port" ] && [ $# -gt 1 ]; then port="$2"; fi
      shift
    done
    echo "$port" > "$state/running"
    echo "Success! Server is now running on port $port" ;;
  "server stop")
    rm -f "$state/running"
    echo "Stopped the server." ;;
  "ls --json") echo "[{$model}]" ;;
  "ps --json")
    if [ -e "$state/loaded" ]; then echo "[{$model, \"identifier\": \"fake-model\", \"contextLength\": 4096}]"; else echo "[]"; fi ;;
  "load fake-model")
    case " $* " in
      *" --estimate-only "*) echo "Estimated GPU memory: 1.2 GB. The model fits." ;;
      *) touch "$state/loaded"; echo "Model loaded." ;;
    esac ;;
  "unload "*)
    rm -f "$state/loaded"
    echo "Unloaded $2." ;;
  *)
    echo "fake lms: unknown command: $*" >&2
    exit 1 ;;
esac
