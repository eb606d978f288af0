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
# What the old connection could still deliver arrived 0.1-1.4 s later: wait
# for the 50 mm move, then a marker move, and look at the order.
end = time.monotonic() + 20
while 50000 not in moves_received() and time.monotonic() < end:
    time.sleep(0.02)
time.sleep(2.0)  # room for a stale delivery, as observed (0.1-1.4 s)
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
