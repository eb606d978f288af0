#!/usr/bin/env bash
# Checks the shipped example .hal in a real HAL session with real-time
# modules, against halden-sim on loopback:
#   1. with LinuxCNC's real motion module (trivkins, homemod, tpmod, motmod):
#      the file loads as shipped, only iocontrol's two pins stand in;
#   2. with motion.digital-out-00 standing in as well: its rising edge sends
#      a press and release of Follow on, its falling edge of Follow off; the
#      estop loop is closed only while the controller is connected.
# iocontrol is a user program that needs a whole machine configuration, and
# digital-out-00 is driven only by a running machine's M64/M65, so both are
# replaced by pins of `not` components whose input the check sets.
#
#   check_example.sh EXAMPLE.hal HALDEN HALDEN_SIM
#
# Real-time modules refuse to load as root unless RTAPI_UID names another
# user, and they cannot load at all in a user namespace that maps only
# root: run this as real root (scripts/check-packages does), not inside
# scripts/test. Each run takes IPC and PID namespaces of its own.
set -euo pipefail
[ $# -eq 3 ] || { sed -n '13p' "$0" >&2; exit 2; }
example=$(readlink -f "$1") halden=$(readlink -f "$2") sim=$3
if [ "$$" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "check_example: needs root (real-time modules)" >&2; exit 1; }
  exec unshare --ipc --pid --fork --mount-proc "$(readlink -f "$0")" "$@"
fi

fail() { echo "check_example: FAIL: $*" >&2; exit 1; }
WORK=$(mktemp -d)
chmod 755 "$WORK"
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then kill -CONT "$SIM_PID" 2>/dev/null || true; kill "$SIM_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$sim" --port 0 --log-commands >"$WORK/sim.out" 2>/dev/null &
SIM_PID=$!
for _ in $(seq 200); do [ -s "$WORK/sim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$WORK/sim.out")
[ -n "$port" ] || fail "halden-sim printed no port"

# rtapi_app drops to this user; its socket lives where that user can write.
rt_user=$(id -u nobody)
mkdir -p "$WORK/rt" && chown "$rt_user" "$WORK/rt"
export RTAPI_UID=$rt_user RTAPI_FIFO_PATH=$WORK/rt/rtapi_fifo
export PATH="$(dirname "$halden"):$PATH"  # the example loads `halden` by name

# The example with the controller on loopback and the stand-ins' pin names.
standin() {
  sed -e "s|--host 10.1.1.188 --port 10070|--host 127.0.0.1 --port $port --period 5|" \
      -e 's|iocontrol\.0\.user-enable-out|standin-user-enable.out|' \
      -e 's|iocontrol\.0\.emc-enable-in|standin-emc-enable.in|' "$example" "$@"
}
grep -q -- '--host 10.1.1.188 --port 10070' "$example" || fail "the example's loadusr line changed; update this check"

# ---- 1: as shipped, with the real motion module ---------------------------
{
  echo "loadrt trivkins"
  echo "loadrt homemod"
  echo "loadrt tpmod"
  echo "loadrt motmod servo_period_nsec=1000000 num_joints=3"
  echo "loadrt not names=standin-user-enable,standin-emc-enable"
  standin
  echo "show sig halden-follow"
  echo "unload halden"
} >"$WORK/motion.hal"
halrun -f "$WORK/motion.hal" >"$WORK/motion.out" 2>&1 || { cat "$WORK/motion.out"; fail "the example does not load with motion"; }
grep -q 'motion.digital-out-00' "$WORK/motion.out" || { cat "$WORK/motion.out"; fail "halden-follow is not driven by motion.digital-out-00"; }
echo "check_example: loads as shipped with motmod (only iocontrol's pins stand in)"

# ---- 2: following and the estop loop, with digital-out-00 standing in -----
cat >"$WORK/checks" <<'CHECKS'
#!/usr/bin/env bash
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() { for _ in $(seq "$(( $1 * 50 ))"); do "${@:2}" && return 0; sleep 0.02; done; return 1; }
pin_is() { [ "$(halcmd getp "$1")" = "$2" ]; }
keys() { grep '^key ' "$SIM_OUT" | tr '\n' ' '; }
keys_are() { [ "$(keys)" = "$1" ]; }
wait_for 15 pin_is halden.connected TRUE || fail "halden never connected"
# The machine asks to run (user-enable-out true): it may, while connected.
halcmd setp standin-user-enable.in FALSE
wait_for 5 pin_is standin-emc-enable.in TRUE || fail "emc-enable-in false while connected"
# M64 P0, then M65 P0.
halcmd setp standin-dout.in FALSE
wait_for 5 keys_are "key 5 1 key 5 0 " || fail "M64: keys $(keys)"
halcmd setp standin-dout.in TRUE
wait_for 5 keys_are "key 5 1 key 5 0 key 18 1 key 18 0 " || fail "M65: keys $(keys)"
# A lost controller opens the estop loop.
kill -STOP "$SIM_PID"
wait_for 5 pin_is standin-emc-enable.in FALSE || fail "emc-enable-in still true with the controller stopped"
kill -CONT "$SIM_PID"
wait_for 15 pin_is standin-emc-enable.in TRUE || fail "emc-enable-in not true again"
CHECKS
chmod +x "$WORK/checks"
{
  echo "loadrt threads name1=servo-thread period1=1000000"
  echo "loadrt not names=standin-user-enable,standin-emc-enable,standin-dout"
  echo "addf standin-dout servo-thread"
  echo "addf standin-user-enable servo-thread"
  # digital-out-00 starts false, as motion's does.
  echo "setp standin-dout.in TRUE"
  echo "setp standin-user-enable.in TRUE"
  standin -e 's|motion\.digital-out-00|standin-dout.out|'
  echo "start"
  echo "loadusr -w $WORK/checks"
  echo "unload halden"
} >"$WORK/follow.hal"
export SIM_PID SIM_OUT=$WORK/sim.out
halrun -f "$WORK/follow.hal" >"$WORK/follow.out" 2>&1 || { cat "$WORK/follow.out"; fail "following or the estop loop"; }
echo "check_example: M64/M65 on digital-out-00 press Follow on/off; a stopped controller opens the estop loop"
