"""The vision side of pulled_cable.sh (arguments: GLITCH_SECONDS SIM_LOG APP_LOG): waits for the link, pulls the cable
(nftables drop both ways), asks for a move to 5 mm, plugs the cable back in
after the glitch, waits until the program serves a height again, asks for a
move to 50 mm, and then checks what the controller received."""
import json
import socket
import subprocess
import sys
import time

GLITCH = float(sys.argv[1])
SIM_LOG = sys.argv[2]
APP_LOG = sys.argv[3]
CHECK = 8888


def ask(sock, cmd, zpos=None):
    request = {"CheckoutNum": CHECK, "CMDID": cmd}
    if zpos is not None:
        request["Zpos"] = zpos
    sock.sendall(json.dumps(request).encode() + b"#Height")
    reply = b""
    while not reply.endswith(b"\r\n"):
        piece = sock.recv(4096)
        if not piece:
            raise SystemExit("the vision port closed")
        reply += piece
    return json.loads(reply)


def connect():
    for _ in range(500):
        try:
            return socket.create_connection(("127.0.0.1", 60123), timeout=10)
        except OSError:
            time.sleep(0.02)
    raise SystemExit("the vision port never listened")


def wait_linked(sock, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if ask(sock, 2)["CMDID"] == 2:
            return True
        time.sleep(0.02)
    return False


def nft(*rules):
    for rule in rules:
        subprocess.run(["nft"] + rule.split(), check=True)


def moves_received():
    with open(SIM_LOG) as log:
        return [int(line.split()[1]) for line in log if line.startswith("move ")]


def connections_to_controller():
    """The program's connections to the controller: (state, unacknowledged bytes)."""
    out = subprocess.run(["ss", "-Htn", "state", "all", "dst", "10.77.0.2"], capture_output=True, text=True,
                         check=True).stdout
    return [(f[0], int(f[2])) for f in (line.split() for line in out.splitlines()) if len(f) >= 3]


def nothing_left_to_deliver():
    """True when none of the program's connections to the controller holds
    bytes or a FIN the controller has not acknowledged: an old connection
    can then deliver nothing more."""
    return all(queued == 0 and state in ("ESTAB", "FIN-WAIT-2", "TIME-WAIT", "CLOSE-WAIT")
               for state, queued in connections_to_controller())


def wait_for(condition, limit):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() >= end:
            return False
        time.sleep(0.02)
    return True


sock = connect()
if not wait_linked(sock, 20):
    raise SystemExit("the link never came up")
nft("add table inet cable",
    "add chain inet cable out { type filter hook output priority 0 ; }",
    "add chain inet cable in { type filter hook input priority 0 ; }",
    "add rule inet cable out ip daddr 10.77.0.2 drop",
    "add rule inet cable in ip saddr 10.77.0.2 drop")
pulled = time.monotonic()
time.sleep(0.3)  # well inside the glitch, before the program has judged anything
first = ask(sock, 1, 5)["CMDID"]
time.sleep(max(0.0, GLITCH - (time.monotonic() - pulled)))
nft("delete table inet cable")
if not wait_linked(sock, 20):
    raise SystemExit("the link never came back after the cable")
second = ask(sock, 1, 50)["CMDID"]
# What the old connection could still deliver arrived 0.1-1.4 s later, by
# retransmission: wait for the 50 mm move, until the old connections have
# nothing left that the controller did not take, and then for a marker move
# (by the time the simulator reads it, it has read what came before it).
wait_for(lambda: 50000 in moves_received(), 20)
if not wait_for(nothing_left_to_deliver, 60):
    raise SystemExit("a connection to the controller still holds undelivered bytes after 60 s")
connections = connections_to_controller()
if sum(1 for state, _ in connections if state == "ESTAB") < 2:
    raise SystemExit("the program's connections to the controller are not where they were looked for: %s" % connections)
ask(sock, 1, 51)
if not wait_for(lambda: 51000 in moves_received(), 20):
    raise SystemExit("the marker move never arrived")
moves = moves_received()
print("moves received:", moves, "answers:", first, second)
if second != 8:
    raise SystemExit("the move after the cable was not acknowledged: %d" % second)
if 50000 not in moves:
    raise SystemExit("the move after the cable never arrived")
if 5000 in moves[moves.index(50000):]:
    raise SystemExit("the 5 mm move arrived after the 50 mm move")
# A move handed to the connection just as the cable went cannot be known lost
# when it is answered; the program must say so once the connection is judged dead.
if first == 8 and 5000 not in moves:
    with open(APP_LOG) as log:
        if "may not have reached the controller" not in log.read():
            raise SystemExit("the 5 mm move was answered moved (8), never arrived, and nothing was logged")
print("held: moves in order; 5 mm answered %d, %s" % (first, "delivered" if 5000 in moves else "not delivered"))
