"""An independent Modbus TCP client for the tests (pymodbus): runs the
requests given as arguments and prints one line per answer.

  modbus_client.py PORT UNIT read-input ADDR COUNT | write ADDR WORD... | read-holding ADDR COUNT
"""
import sys

from pymodbus.client import ModbusTcpClient

port, unit = int(sys.argv[1]), int(sys.argv[2])
client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
if not client.connect():
    print("no connection")
    sys.exit(1)
args = sys.argv[3:]
while args:
    op = args.pop(0)
    if op == "read-input":
        addr, count = int(args.pop(0)), int(args.pop(0))
        r = client.read_input_registers(addr, count, slave=unit)
    elif op == "read-holding":
        addr, count = int(args.pop(0)), int(args.pop(0))
        r = client.read_holding_registers(addr, count, slave=unit)
    elif op == "write":
        addr, words = int(args.pop(0)), []
        while args and args[0].isdigit():
            words.append(int(args.pop(0)))
        r = client.write_registers(addr, words, slave=unit)
    else:
        print("unknown operation " + op)
        sys.exit(2)
    if r.isError():
        print("exception %d" % getattr(r, "exception_code", -1))
    elif hasattr(r, "registers"):
        print("registers " + " ".join(str(x) for x in r.registers))
    else:
        print("written")
client.close()
