#!/bin/sh
# eds_services.sh start|stop STATE_DIR
#
# One private session bus with Evolution Data Server for a whole CTest run.
# CTest runs each test in a process of its own, and starting the services
# takes longer than most calendar tests; "start" leaves them running and
# writes STATE_DIR/environment (KEY=VALUE lines the tests take over), "stop"
# ends them. They also end when the CTest run that started them ends.
set -eu
action=$1
state=$2

stop() {
  [ -f "$state/pids" ] || return 0
  for pid in $(cat "$state/pids"); do kill "$pid" 2>/dev/null || true; done
  root=$(cat "$state/root" 2>/dev/null || true)
  case $root in /tmp/tamsu-eds.*) rm -rf "$root" ;; esac
  rm -rf "$state"
}

case $action in
stop) stop ;;
start)
  stop
  mkdir -p "$state"
  root=$(mktemp -d /tmp/tamsu-eds.XXXXXX)
  echo "$root" >"$state/root"
  mkdir -p "$root/bus" "$root/data" "$root/config" "$root/cache"
  cat >"$root/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$root/bus.conf" --fork --print-address=3 --print-pid=4 \
    3>"$root/address" 4>"$state/pids" </dev/null >/dev/null 2>&1
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$root/address")
  export DBUS_SESSION_BUS_ADDRESS
  export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
  export GSETTINGS_BACKEND=memory
  # Each service in a session of its own, so that the end of this script's
  # process group does not end it.
  setsid /usr/libexec/evolution-source-registry </dev/null >/dev/null 2>&1 &
  echo $! >>"$state/pids"
  gdbus wait --session --timeout 20 org.gnome.evolution.dataserver.Sources5
  # Without a client for a while the factory would end, and nothing on this bus starts it again.
  setsid /usr/libexec/evolution-calendar-factory --keep-running </dev/null >/dev/null 2>&1 &
  echo $! >>"$state/pids"
  gdbus wait --session --timeout 20 org.gnome.evolution.dataserver.Calendar8
  # Ends the services if the run ends without its cleanup.
  pids=$(cat "$state/pids")
  setsid sh -c "while kill -0 $PPID 2>/dev/null; do sleep 1; done; kill $pids 2>/dev/null; rm -rf '$root'" \
    </dev/null >/dev/null 2>&1 &
  echo $! >>"$state/pids"
  for name in DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME GSETTINGS_BACKEND; do
    eval "echo $name=\$$name"
  done >"$state/environment"
  ;;
*)
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
