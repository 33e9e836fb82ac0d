#!/usr/bin/env bash
# The demo: builds Corvane, starts the stand-in simulator with the plug-in, and shows a live
# table of the aircraft's telemetry with `corvane tail` until Ctrl-C or for DEMO_SECONDS
# (default 60), then stops the simulator cleanly.
# `scripts/demo.sh web` serves the live web page instead, on http://127.0.0.1:8080/ (set
# DEMO_LISTEN=HOST:PORT for another address), with a crash and a flap command on the way so
# that the events list fills.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target corvane-sim CorvanePlugin

seconds=${DEMO_SECONDS:-60}
root="$top/build/demo-root"
mkdir -p "$root"
rm -f "$root/Resources/plugins/CorvanePlugin/port.txt"
fifo=$(mktemp -u)
mkfifo "$fifo"
# The simulator reads control lines from the fifo; holding it open keeps its input alive.
"$top/build/default/corvane-sim" --root "$root" <"$fifo" >"$root/sim-output.txt" 2>&1 &
sim_pid=$!
exec 3>"$fifo"
rm -f "$fifo"

stop_sim() {
  if [ -n "${events_pid:-}" ]; then kill "$events_pid" 2>/dev/null || true; fi
  if kill -0 "$sim_pid" 2>/dev/null; then
    echo quit >&3 || true
    wait "$sim_pid" || true
  fi
  exec 3>&- || true
}
trap stop_sim EXIT
trap 'exit 0' INT TERM

for _ in $(seq 100); do
  [ -s "$root/Resources/plugins/CorvanePlugin/port.txt" ] && break
  sleep 0.1
done
echo "corvane-sim is running with the plug-in on port $(cat "$root/Resources/plugins/CorvanePlugin/port.txt")"
fields=(
  sim/flightmodel/position/latitude
  sim/flightmodel/position/longitude
  'sim/flightmodel/position/elevation:eps=0.5'
  'sim/flightmodel/position/theta:hz=10:eps=0.05'
  'sim/flightmodel/position/phi:hz=10:eps=0.05'
  'sim/flightmodel/position/psi:hz=10:eps=0.1'
  'sim/flightmodel/position/indicated_airspeed:hz=10:eps=0.1'
  'sim/flightmodel/position/vh_ind_fpm:hz=5:eps=5'
  'sim/flightmodel2/engines/N1_percent[0]:hz=5:eps=0.1:peak=max'
  'sim/flightmodel2/engines/N1_percent[1]:hz=5:eps=0.1:peak=max')
if [ "${1:-}" = web ]; then
  listen=${DEMO_LISTEN:-127.0.0.1:8080}
  echo "open http://$listen/ in a browser: live values, chart, events and aircraft for ${seconds} s (Ctrl-C stops earlier)"
  # Something to see in the events list: the flaps go down now and then, and a crash.
  ( sleep 10; echo "command sim/flight_controls/flaps_down 0.5" >&3; sleep 10; echo crash >&3 ) 2>/dev/null &
  events_pid=$!
  PYTHONPATH="$top/clients/python" /usr/bin/python3 -m corvane --root "$root" web --listen "$listen" \
    --seconds "$seconds" --command sim/flight_controls/flaps_down \
    --chart sim/flightmodel/position/elevation --chart 'sim/flightmodel2/engines/N1_percent[0]' \
    --chart sim/flightmodel/position/indicated_airspeed "${fields[@]}" || true
  exit 0
fi
echo "showing live telemetry for ${seconds} s (Ctrl-C stops earlier)"
PYTHONPATH="$top/clients/python" /usr/bin/python3 -m corvane --root "$root" tail --seconds "$seconds" \
  "${fields[@]}" || true
