#!/bin/sh
# A fake LM Studio command-line tool for end-to-end flows: every call is
# appended to "$FAKE_LMS_STATE/calls" (its arguments, one line), and it
# answers like `lms` for one installed chat model, "fake-model", whose
# server and loaded state live in files under $FAKE_LMS_STATE.
state="${FAKE_LMS_STATE:?FAKE_LMS_STATE is not set}"
echo "$*" >> "$state/calls"
model='"type": "llm", "modelKey": "fake-model", "displayName": "Fake Model", "architecture": "llama", "sizeBytes": 1048576, "maxContextLength": 4096'
case "$1 $2" in
  "--version "*) echo "lms 0.3.0" ;;
  "server status")
    if [ -e "$state/running" ]; then echo "The server is running on port 1234."; else echo "The server is not running."; fi ;;
  "server start")
    touch "$state/running"
    echo "Success! Server is now running on port 1234" ;;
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
