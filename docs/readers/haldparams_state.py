#!/usr/bin/env python3
"""Reads HaldenApp's shared State block (see docs/protocol.md) on Linux.

    python3 haldparams_state.py [NAME [once]]     NAME defaults to HaldParams

Prints the height with whether it is current, ten times a second (once: one
line, then exit)."""
import mmap
import struct
import sys
import time

LAYOUT = struct.Struct("<IIifQ")  # version, sequence, link state, height, last reply (ms)
STATES = {0: "live", 1: "no reply", 2: "not connected"}


def read_state(block):
    """One consistent copy: the sequence before and after must be the same even number."""
    while True:
        before = struct.unpack_from("<I", block, 4)[0]
        version, _, link_state, height, last_reply = LAYOUT.unpack_from(block, 0)
        after = struct.unpack_from("<I", block, 4)[0]
        if before == after and before % 2 == 0:
            return version, link_state, height, last_reply


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "HaldParams"
    once = len(sys.argv) > 2 and sys.argv[2] == "once"
    with open("/dev/shm/%sState" % name, "rb") as f:
        block = mmap.mmap(f.fileno(), LAYOUT.size, access=mmap.ACCESS_READ)
    while True:
        version, link_state, height, last_reply = read_state(block)
        if version != 1:
            sys.exit("layout version %d, not 1" % version)
        what = STATES.get(link_state, "unknown")
        if last_reply == 0:
            print("Z = %.3f mm, %s, no reply yet" % (height, what), flush=True)
        else:
            age = time.time() - last_reply / 1000.0
            print("Z = %.3f mm, %s, last reply %.1f s ago" % (height, what, age), flush=True)
        if once:
            return
        time.sleep(0.1)


if __name__ == "__main__":
    main()
