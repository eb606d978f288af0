#!/usr/bin/env bash
# A pulled cable between the operator program and the controller: two network
# namespaces of this script's own (nothing outside them sees a packet) joined
# by a veth pair; every packet between them is dropped both ways, without a
# reset, for GLITCH seconds and then let through again. A vision move to 5 mm
# is asked for during the glitch and one to 50 mm after it: the controller
# must never receive the 5 mm move after the 50 mm one, and a 5 mm move that
# was answered "moved" (8) and never arrived must be logged as possibly lost.
#
#   operator/tests/net/pulled_cable.sh BUILD_DIR [GLITCH_SECONDS] [RUNS]
#
# Exit 0: held in every run; 1: a run broke it; 77: this system refuses the
# namespaces (unshare -rn) or lacks ip/nft/python3.
set -euo pipefail
build=$(cd "${1:?pulled_cable.sh BUILD_DIR [GLITCH_SECONDS] [RUNS]}" && pwd)
glitch=${2:-2}
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)

for tool in ip ss nft python3 unshare nsenter; do
  command -v "$tool" >/dev/null || { echo "pulled_cable: no $tool" >&2; exit 77; }
done
if [ "${PULLED_CABLE_INSIDE:-}" != 1 ]; then
  unshare -rn true 2>/dev/null || { echo "pulled_cable: no network namespaces here" >&2; exit 77; }
  PULLED_CABLE_INSIDE=1 exec unshare -rn "$0" "$@"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
# The controller's namespace: a child that only holds it.
unshare -n sh -c 'ip link set lo up; exec sleep 100000' &
ctl=$!
pids+=("$ctl")
for _ in $(seq 50); do [ "$(readlink /proc/$ctl/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.02; done
ip link add v0 type veth peer name v1 netns "$ctl"
ip addr add 10.77.0.1/24 dev v0
ip link set v0 up
nsenter -t "$ctl" -n sh -c 'ip addr add 10.77.0.2/24 dev v1 && ip link set v1 up'

failed=0
for run in $(seq "$runs"); do
  : >"$work/sim.log"
  nsenter -t "$ctl" -n "$build/operator/sim/halden-sim" --listen 10.77.0.2 --port 10070 --version-period 0 \
    --log-commands >"$work/sim.log" 2>&1 &
  sim=$!
  pids+=("$sim")
  : >"$work/settings.ini"
  QT_QPA_PLATFORM=offscreen "$build/operator/app/HaldenApp" --headless --host 10.77.0.2 --port 10070 \
    --vision-listen 127.0.0.1 --vision-port 60123 --shared-block "pulled-cable-$$-$run" \
    --settings "$work/settings.ini" >"$work/app.log" 2>&1 &
  app=$!
  pids+=("$app")
  if ! python3 "$here/pulled_cable_client.py" "$glitch" "$work/sim.log" "$work/app.log" >"$work/client.log" 2>&1; then
    failed=1
    echo "pulled_cable: run $run BROKE:"; sed 's/^/  /' "$work/client.log" "$work/sim.log"
  else
    echo "pulled_cable: run $run held: $(tail -1 "$work/client.log")"
  fi
  kill "$app" "$sim" 2>/dev/null || true
  wait "$app" "$sim" 2>/dev/null || true
  nft delete table inet cable 2>/dev/null || true
done
exit "$failed"
