#!/usr/bin/env bash
# One case of the halden HAL component in a real HAL session: halrun loads
# the component against halden-sim on loopback, runs this script's checks
# for the case with halcmd (loadusr -w), and unloads it.
#
#   halden_hal_test.sh CASE HALDEN HALDEN_SIM
#
# Cases: follow, keys, silence, enable, names, wait. Every case also checks that
# the unload ended the component with status 0 and left no process behind.
#
# Each run gets IPC and PID namespaces of its own: halrun refuses to start
# while any rtapi_app runs, and its shutdown clears fixed shared-memory keys,
# so parallel runs must never meet.
set -euo pipefail

if [ "${1:-}" != "--check" ]; then
  [ $# -eq 3 ] || { sed -n '6p' "$0" >&2; exit 2; }
  # PID 1 is this script once it runs in namespaces of its own.
  if [ "$$" != 1 ]; then
    exec unshare --ipc --pid --fork --mount-proc "$(readlink -f "$0")" "$@"
  fi
fi

# ---- checks, run by halcmd inside the session ------------------------------
fail() { echo "FAIL: $*" >&2; exit 1; }
getp() { halcmd getp "$COMP.$1"; }
setp() { halcmd setp "$COMP.$1" "$2"; }
now() { date +%s.%N; }
# Seconds since $1, as a decimal.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
# wait_for SECONDS COMMAND...: true once the command succeeds; false after the time.
wait_for() {
  local end
  end=$(awk -v t="$(now)" -v d="$1" 'BEGIN { printf "%.3f", t + d }')
  shift
  until "$@"; do
    awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t > e) }' && return 1
    sleep 0.02
  done
}
rate_above() { awk -v r="$(getp register-rate)" -v m="$1" 'BEGIN { exit !(r > m) }'; }
pin_is() { [ "$(getp "$1")" = "$2" ]; }
near() { awk -v v="$(getp "$1")" -v w="$2" -v d="$3" 'BEGIN { exit !(v - w <= d && w - v <= d) }'; }
logged() { grep -qx "$1" "$WORK/sim.out"; }
moves() { grep '^move ' "$WORK/sim.out" | tr '\n' ' '; }
keys() { grep '^key ' "$WORK/sim.out" | tr '\n' ' '; }
sim_connections() { ss -Htn state established "( dport = :$SIM_PORT )" | wc -l; }
connections_are() { [ "$(sim_connections)" = "$1" ]; }
expect_pin() { local v; v=$(getp "$1"); [ "$v" = "$2" ] || fail "$COMP.$1 is $v, not $2"; }
key_count() { grep -c "^key $1 $2\$" "$WORK/sim.out" || true; }
key_count_above() { [ "$(key_count "$1" "$2")" -gt "$3" ]; }
# sampled: every pin set before this call has been read by the component.
# It reads all its inputs at the start of each cycle, keys last: a press of
# F1 (code 6) seen in one cycle and its release in a later one prove that
# the later cycle read everything set before the press.
sampled() {
  local n
  n=$(key_count 6 0)
  setp key.f1 1
  wait_for 5 key_count_above 6 1 "$n" || fail "the component took no press of F1: $(keys)"
  setp key.f1 0
  wait_for 5 key_count_above 6 0 "$n" || fail "the component took no release of F1: $(keys)"
}

# The age of the height, in milliseconds, below (lt) or at least (ge) a value.
age_lt() { [ "$(getp z-age-ms)" -ge 0 ] && [ "$(getp z-age-ms)" -lt "$1" ]; }
age_ge() { [ "$(getp z-age-ms)" -ge "$1" ]; }
# True once `connected` is false; fails the case if a cycle ever shows a
# rate with the link down (`connected` is read first: the rate falls before
# it does and rises only after it).
down_without_rate() {
  local c r
  c=$(getp connected)
  r=$(getp register-rate)
  [ "$c" = FALSE ] || return 1
  awk -v r="$r" 'BEGIN { exit !(r == 0) }' || fail "register-rate $r while connected is FALSE"
}
connected() {
  wait_for 15 pin_is connected TRUE || fail "never connected (state $(getp state))"
  expect_pin state 0
}

check_follow() {
  connected
  # The rate counts replies over about the last second.
  wait_for 10 rate_above 20 || fail "register-rate $(getp register-rate)"
  # A move to 5 mm at 2 mm/s (sim_args): the height passes through values
  # on the way instead of jumping, and settles at the target. The slow axis
  # leaves time for several samples even when halcmd starts slowly.
  setp move-to 5
  setp move 1
  wait_for 5 logged "move 5000" || fail "no move packet: $(moves)"
  local between=0
  wait_for 30 sh -c "z=\$(halcmd getp $COMP.z-height); echo \$z >> $WORK/z.trace;
    awk -v z=\$z 'BEGIN { exit !(z > 4.999 && z < 5.001) }'" || fail "z-height $(getp z-height), not 5"
  between=$(awk '$1 > 0.25 && $1 < 4.75' "$WORK/z.trace" | wc -l)
  [ "$between" -ge 1 ] || fail "z-height never showed the way to 5: $(tr '\n' ' ' <"$WORK/z.trace")"
  # Only the rising edge moves; negative targets too.
  setp move-to -2.5
  setp move 0
  # The component samples its pins once a period: a low it never read is no
  # edge at all.
  sampled
  setp move 1
  wait_for 30 near z-height -2.5 0.001 || fail "z-height $(getp z-height), not -2.5"
  # Out of the controller's range (micrometres in 32 bits): nothing is sent.
  # The next move shows that nothing went out in between.
  setp move 0
  setp move-to 3e6
  sampled
  setp move 1
  sampled
  setp move 0
  setp move-to 1
  sampled
  setp move 1
  wait_for 5 logged "move 1000" || fail "no move to 1 mm: $(moves)"
  [ "$(moves)" = "move 5000 move -2500 move 1000 " ] || fail "moves sent: $(moves)"
  expect_pin error-count 0
}

check_keys() {
  connected
  # Every key pin with the controller's code for it: the rising edge sends
  # the press, the falling edge the release, in the order of the edges.
  local table="follow-off 18 follow-on 5 follow-fast 24 follow-slow 11 follow-high 30 follow-low 29
    stop 36 home 35 up 27 left 32 speed 34 right 33 down 26 enter 31 esc 25 f1 6 f2 12 f3 17 f4 23
    1 3 2 2 3 1 4 9 5 8 6 7 7 15 8 14 9 13 dot 21 0 20 backspace 19"
  local expected="" name code n=0
  set -- $table
  while [ $# -gt 0 ]; do
    name=$1 code=$2
    shift 2
    setp "key.$name" 1
    wait_for 5 logged "key $code 1" || fail "key.$name: no press of key $code: $(keys)"
    setp "key.$name" 0
    wait_for 5 logged "key $code 0" || fail "key.$name: no release of key $code: $(keys)"
    expected+="key $code 1 key $code 0 "
    n=$((n + 1))
  done
  [ "$n" = 31 ] || fail "the table has $n keys"
  [ "$(keys)" = "$expected" ] || fail "keys received: $(keys)"
  # A pin that stays up sends nothing more, over the cycles another key's
  # press and release take.
  setp key.stop 1
  wait_for 5 key_count_above 36 1 1
  sampled
  [ "$(key_count 36 1)" = 2 ] || fail "key.stop held: $(keys)"
}

check_silence() {
  connected
  # The axis is moving when the controller stops, so a height that went on
  # changing would show.
  setp move-to 40
  setp move 1
  wait_for 5 logged "move 40000" || fail "no move packet"
  wait_for 10 sh -c "awk -v z=\$(halcmd getp $COMP.z-height) 'BEGIN { exit !(z > 0.1) }'" ||
    fail "the axis is not on its way: z-height $(getp z-height)"
  # Live: the height's age stays under the second the link is judged by.
  wait_for 5 age_lt 1000 || fail "z-age-ms $(getp z-age-ms) while live"
  local t0 elapsed z
  kill -STOP "$SIM_PID"
  t0=$(now)
  wait_for 10 down_without_rate || fail "still connected 10 s after the controller stopped"
  elapsed=$(since "$t0")
  echo "connected fell ${elapsed} s after SIGSTOP (state $(getp state))"
  awk -v e="$elapsed" 'BEGIN { exit !(e <= 2.0) }' || fail "connected fell only after ${elapsed} s"
  [ "$(getp state)" != 0 ] || fail "state 0 while not connected"
  # The process stopped still holds its connections open: "no reply", not
  # "not connected", with the reply's age past the second.
  wait_for 5 pin_is height-state 1 || fail "height-state $(getp height-state) while the controller is stopped"
  awk -v a="$(getp reply-age)" 'BEGIN { exit !(a >= 1.0) }' || fail "reply-age $(getp reply-age) while stopped"
  age_ge 1000 || fail "z-age-ms $(getp z-age-ms) while stopped"
  local stale
  stale=$(getp z-age-ms)
  wait_for 5 age_ge $((stale + 1)) || fail "z-age-ms stays at $(getp z-age-ms) while stopped"
  z=$(getp z-height)
  # Held until the register rate, counted by every cycle over about the last
  # second, has fallen to 0: cycles went on all the while.
  wait_for 10 sh -c "[ \"\$(halcmd getp $COMP.z-height)\" = '$z' ] || exit 2
    awk -v r=\$(halcmd getp $COMP.register-rate) 'BEGIN { exit !(r == 0) }'" ||
    fail "z-height $(getp z-height) (held $z), register-rate $(getp register-rate)"
  expect_pin z-height "$z"
  expect_pin connected FALSE
  kill -CONT "$SIM_PID"
  t0=$(now)
  wait_for 15 pin_is connected TRUE || fail "not connected again 15 s after SIGCONT (state $(getp state))"
  echo "connected rose $(since "$t0") s after SIGCONT"
  expect_pin state 0
  wait_for 5 pin_is height-state 0 || fail "height-state $(getp height-state) after SIGCONT"
  wait_for 5 age_lt 1000 || fail "z-age-ms $(getp z-age-ms) after SIGCONT"
  expect_pin error-count 1
  # The height is current again: the move went on while the simulator's
  # clock ran, so it is well past where it was held.
  wait_for 10 near z-height 40 0.001 || fail "z-height $(getp z-height) after the controller came back"
}

check_enable() {
  connected
  wait_for 5 connections_are 2 || fail "$(sim_connections) connections to the controller, not 2"
  setp enable 0
  wait_for 5 pin_is connected FALSE || fail "still connected with enable false"
  expect_pin state 3
  wait_for 5 connections_are 0 || fail "$(sim_connections) connections left with enable false"
  # Edges while disabled are not sent later.
  setp key.stop 1
  setp key.stop 0
  setp enable 1
  connected
  setp key.enter 1
  wait_for 5 logged "key 31 1" || fail "no key after enabling again"
  [ "$(keys)" = "key 31 1 " ] || fail "keys received: $(keys)"
  # Switching off is not a lost connection.
  expect_pin error-count 0
}

check_names() {
  # A second controller under a name of its own, in the same session.
  connected
  COMP=second connected
  COMP=second setp key.f2 1
  wait_for 5 logged "key 12 1" || fail "no key from the second component"
  [ "$(halcmd show pin second | grep -c ' second\.')" = 42 ] || fail "second has not 42 pins"
  # The manual page lists every pin the component makes.
  local man pin
  man=$(sed 's/\\-/-/g' "$MAN_PAGE")
  for pin in $(halcmd show pin halden | awk '$NF ~ /^halden\./ { print $NF }'); do
    case "$pin" in
      halden.key.*) grep -qE " ${pin#halden.key.} \" \([0-9]+\)" <<<"$man" || fail "$MAN_PAGE has no key ${pin#halden.key.}" ;;
      *) grep -qE "^\.BR $pin \"( (bit|float|s32|u32)\"|\$)" <<<"$man" || fail "$MAN_PAGE has no pin $pin" ;;
    esac
  done
}

check_wait() {
  # Loaded with --wait-connected: `loadusr -W` came back with the link up,
  # so the first command of a script reaches the controller.
  expect_pin connected TRUE
  expect_pin state 0
  setp key.enter 1
  wait_for 5 logged "key 31 1" || fail "the first key after loading was not sent: $(keys)"
  # With nothing to connect to, the load fails after the time given and
  # says why.
  if halcmd loadusr -Wn third "$WORK/run-halden" --name third --host 127.0.0.1 --port 1 --wait-connected 1; then
    fail "loadusr -W returned success with no controller"
  fi
  [ "$(cat "$WORK/halden.status.third")" = 1 ] || fail "third ended with status $(cat "$WORK/halden.status.third")"
  grep -q "^halden: no link to the controller 127.0.0.1:1 within 1 s" "$WORK/halden.err" ||
    fail "no message for the failed wait: $(cat "$WORK/halden.err")"
  if halcmd show comp | grep -qw third; then fail "third is still in HAL"; fi
}

if [ "${1:-}" = "--check" ]; then
  COMP=halden
  "check_$2"
  exit 0
fi

# ---- the session ----------------------------------------------------------
case_name=$1 halden=$2 sim=$3
declare -F "check_$case_name" >/dev/null || { echo "unknown case $case_name" >&2; exit 2; }
for tool in halrun halcmd ss; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (scripts/install-deps)" >&2; exit 1; }
done

WORK=$(mktemp -d)
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ]; then
    kill -CONT "$SIM_PID" 2>/dev/null || true
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

sim_args=()
[ "$case_name" = follow ] && sim_args=(--speed 2)
"$sim" --port 0 --log-commands "${sim_args[@]}" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 200); do [ -s "$WORK/sim.out" ] && break; sleep 0.05; done
SIM_PORT=$(head -n 1 "$WORK/sim.out")
[ -n "$SIM_PORT" ] || { echo "FAIL: halden-sim printed no port: $(cat "$WORK/sim.err")" >&2; exit 1; }

# The component's exit status is kept by a wrapper that halcmd starts; the
# unload signals the component itself (the PID it gave HAL).
cat >"$WORK/run-halden" <<WRAP
#!/bin/sh
"$halden" "\$@" 2>>"$WORK/halden.err"
echo \$? >"$WORK/halden.status.tmp.\$2"
mv "$WORK/halden.status.tmp.\$2" "$WORK/halden.status.\$2"
WRAP
chmod +x "$WORK/run-halden"
second=""
wait_arg=""
[ "$case_name" = wait ] && wait_arg="--wait-connected 60"
[ "$case_name" = names ] &&
  second="loadusr -Wn second $WORK/run-halden --name second --host 127.0.0.1 --port $SIM_PORT --period 5"
cat >"$WORK/session.hal" <<HAL
loadusr -Wn halden $WORK/run-halden --name halden --host 127.0.0.1 --port $SIM_PORT --period 5 $wait_arg
$second
show pin halden
loadusr -w $0 --check $case_name
unload all
HAL

MAN_PAGE=$(dirname "$(readlink -f "$0")")/../../../packaging/man/halden.1
export WORK SIM_PID SIM_PORT MAN_PAGE
status=0
halrun -f "$WORK/session.hal" >"$WORK/halrun.out" 2>&1 || status=$?
cat "$WORK/halrun.out"
[ "$status" = 0 ] || { echo "FAIL: halrun ended with status $status; component log:"; cat "$WORK/halden.err"; exit 1; } >&2

# halcmd unload does not wait: the component ends on its own, in order.
names=halden
[ "$case_name" = names ] && names="halden second"
for name in $names; do
  for _ in $(seq 200); do [ -e "$WORK/halden.status.$name" ] && break; sleep 0.05; done
  [ -e "$WORK/halden.status.$name" ] || { echo "FAIL: $name still runs 10 s after the unload" >&2; exit 1; }
  [ "$(cat "$WORK/halden.status.$name")" = 0 ] ||
    { echo "FAIL: $name ended with status $(cat "$WORK/halden.status.$name"):" >&2; cat "$WORK/halden.err" >&2; exit 1; }
done
if ps -eo comm= | grep -qx halden; then
  echo "FAIL: a halden process is left after the unload:" >&2
  ps -eo pid,comm,args >&2
  exit 1
fi
echo "PASS: $case_name"
