#!/usr/bin/env python3
"""Writes the seed inputs of every harness from the packets, frames, requests
and files that the test suite uses. Run it again after changing the input
layout of a harness; the seeds are kept in the repository."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target, "seeds")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- controller packets (little-endian, 8-byte header) ----------------------

def head(length, packnum, kind, reply=1, sub=0):
    return struct.pack("<HHBBBB", length, packnum, kind, reply, sub, 0)


def version_report(v):
    return head(16, 0, 1) + struct.pack("<Ii", 514, v)


def capself(cap, rng):
    return head(16, 1, 1, 1, 3) + struct.pack("<ii", cap, rng)


def table(sub, start):
    return head(2056, 1, 1, 1, sub) + struct.pack("<512i", *range(start, start + 512))


def lcd(pattern):
    return head(1552, 0, 1) + struct.pack("<II", 2560, 1536) + bytes((pattern * (i + 1)) & 0xFF for i in range(1536))


def monitor(diff):
    times = struct.pack("<192i", *range(0, 1920, 10))
    caps = struct.pack("<192i", *[1000 + i for i in range(192)])
    return head(1552, 0, 10) + struct.pack("<Ii", 10, diff) + times + caps


POLLED = [0, 1, 2, 3, 4, 5, 6, 11, 12, 16, 0x0202, 0x020A, 0x0217, 0x0209, 15, 13, 9, 14, 0x0B01]


def register_reply(values, length=160):
    pairs = b"".join(struct.pack("<Ii", s, values.get(s, s * 10)) for s in POLLED)
    body = head(length, 1, 1) + pairs
    return (body + bytes(length))[:length]


def cuts(*fractions, pause=False):
    """Byte 0 and the cut bytes of input_cuts.h."""
    return bytes([len(fractions) | (8 if pause else 0)]) + bytes(fractions)


def controller_seeds():
    t = "controller_command"
    write(t, "version", cuts() + version_report(4711))
    write(t, "capself", cuts() + capself(-12, 3456))
    write(t, "cali_cap_table", cuts() + table(1, 100))
    write(t, "cali_pos_table", cuts() + table(2, -3))
    write(t, "lcd_image", cuts() + lcd(3))
    write(t, "monitor_frame", cuts() + monitor(-77))
    write(t, "monitor_then_lcd", cuts() + monitor(5) + lcd(5))
    write(t, "lcd_split_pieces", cuts(3, 60, 200, pause=True) + lcd(7))
    write(t, "table_with_subkind3", cuts() + head(2056, 1, 1, 1, 3) + bytes(2048))
    write(t, "short_then_version", cuts(128, pause=True) + b"\x10\x00\x01" + version_report(9))
    t = "controller_polling"
    write(t, "register_reply", cuts() + register_reply({1: 12345}))
    write(t, "negative_value", cuts() + register_reply({1: -1, 63: -500}))
    write(t, "reply_168", cuts() + register_reply({}, 168))
    write(t, "length_256", cuts() + register_reply({}, 256)[:8] + bytes(248))
    write(t, "monitor_on_polling", cuts() + monitor(1))
    write(t, "split_reply", cuts(40, 170, pause=True) + register_reply({1: 777}) + register_reply({2: 5}))


# ---- vision requests --------------------------------------------------------

def vision_seeds():
    t = "vision_requests"

    def req(obj):
        return json.dumps(obj, ensure_ascii=False).encode() + b"#Height"

    height = req({"CheckoutNum": 8888, "CMDID": 2})
    move = req({"CheckoutNum": 8888, "CMDID": 1, "Zpos": 5.5})
    write(t, "height", b"\x01" + cuts() + height)
    write(t, "move", b"\x01" + cuts() + move)
    write(t, "back_to_back", b"\x01" + cuts() + height + move)
    write(t, "split_terminator", b"\x01" + cuts(240, pause=True) + height)
    write(t, "terminator_only", b"\x01" + cuts() + b"#Height")
    write(t, "wrong_check", b"\x01" + cuts() + req({"CheckoutNum": 1, "CMDID": 2}))
    write(t, "other_members", b"\x01" + cuts() + req({"CheckoutNum": 8888, "CMDID": 2, "名称": "视觉", "n": [1, 2]}))
    write(t, "not_connected", b"\x00" + cuts() + move + b"[1,2]#Height")
    write(t, "not_json", b"\x01" + cuts() + b"{CheckoutNum:8888#Height")
    write(t, "huge_target", b"\x01" + cuts() + req({"CheckoutNum": 8888, "CMDID": 1, "Zpos": 1e300}))
    write(t, "over_cap", b"\x03" + cuts() + height + b'{"CheckoutNum":8888,')


# ---- sensor frames and file blocks ------------------------------------------

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(code, sub, data=b""):
    f = bytearray(16)
    f[0:2] = b"\x10\x01"
    f[2], f[3] = code, sub
    f[4:4 + len(data)] = data
    c = crc16(f[2:12])
    f[12], f[13] = c >> 8, c & 0xFF
    f[14:16] = b"\x10\x02"
    return bytes(f)


def file_block(type_code, payload, stored_length=None):
    b = bytearray(512)
    b[0:4] = b"SSHF"
    b[4:8] = type_code[::-1]
    b[8] = 1
    c = crc16(b[0:30])
    b[30], b[31] = c >> 8, c & 0xFF
    b[32:36] = struct.pack(">i", len(payload) if stored_length is None else stored_length)
    b[36:36 + len(payload)] = payload
    c = crc16(b[32:510])
    b[510], b[511] = c >> 8, c & 0xFF
    return bytes(b)


def script(*answers):
    return b"".join(struct.pack(">H", len(a)) + a for a in answers)


def sensor_seeds():
    t = "sensor_replies"
    identity = struct.pack("<12d", 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0)
    write(t, "status", b"\x00" + script(frame(0x86, 0x01, bytes([1, 1, 0xFF, 0x38, 0x41]))))
    write(t, "status_invalid", b"\x00" + script(frame(0x86, 0x01, bytes([1, 0, 0, 20, 30]))))
    write(t, "status_bad_crc", b"\x00" + script(frame(0x86, 0x01, bytes([1, 1]))[:12] + b"\x00\x00\x10\x02"))
    write(t, "error_reply", b"\x01" + script(frame(0x80, 0x00, bytes([0, 2]))))
    write(t, "reset_echo", b"\x01" + script(frame(0x81, 0x00)))
    write(t, "camera_echo", b"\x02" + script(frame(0x85, 0x00, bytes([1, 1]))))
    write(t, "laser_on_duty_off", b"\x03" + script(frame(0x84, 0x00), frame(0x84, 0x00), frame(0x84, 0x00)))
    write(t, "load_matrix", b"\x04" + script(frame(0x83, 0x00, b"\x01\x01") + file_block(b"cali", identity)))
    write(t, "load_matrix_backup", b"\x04" + script(frame(0x83, 0x00, b"\x00\x01") + bytes(512),
                                                    frame(0x83, 0x00, b"\x01\x01") + file_block(b"back", identity)))
    write(t, "load_matrix_48", b"\x04" + script(frame(0x83, 0x00, b"\x01\x01") + file_block(b"cali", identity[:48])))
    write(t, "device_info", b"\x05" + script(frame(0x83, 0x00, b"\x01\x01") + file_block(b"devi", b"HALDEN-SENSOR-1")))
    write(t, "device_info_too_long", b"\x05" + script(frame(0x83, 0x00, b"\x01\x01") +
                                                      file_block(b"devi", b"x" * 474, stored_length=478)))
    write(t, "program_info", b"\x06" + script(frame(0x83, 0x00, b"\x01\x01") + file_block(b"prog", b"v1.2.3")))
    write(t, "set_device_info", b"\x07" + script(frame(0x83, 0x01, b"\x01"), frame(0x83, 0x01, b"\x00\x00\x01")))
    write(t, "save_matrix", b"\x08" + script(frame(0x83, 0x01, b"\x01"), frame(0x83, 0x01, b"\x00\x00\x01")))
    write(t, "update", b"\x09" + script(frame(0x87, 0x00, b"\x01"), b"\xff" + frame(0x81, 0x00, b"\x00\x01")))


# ---- matrix files, addresses, simulator requests ----------------------------

def matrix_seeds():
    t = "matrix_file"
    data = "[ 1., 0., 0., 0., 1., 0., 0., 0., 1., 0.5, -2., 3.25 ]"
    yml = ("%YAML:1.0\n---\ncalibration: !!opencv-matrix\n   rows: 4\n   cols: 3\n   dt: d\n   data: " + data + "\n")
    write(t, "matrix.yml", b"\x00" + yml.encode())
    integers = yml.replace("dt: d", "dt: i").replace(data, "[ 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, -2, 3 ]")
    write(t, "integers.yaml", b"\x01" + integers.encode())
    write(t, "wrong_shape.yml", b"\x00" + yml.replace("rows: 4", "rows: 3").replace("cols: 3", "cols: 4").encode())
    write(t, "no_node.yml", b"\x00" + b"%YAML:1.0\n---\nother: 5\n")
    matrix = {"calibration": {"type_id": "opencv-matrix", "rows": 4, "cols": 3, "dt": "d",
                              "data": [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]}}
    write(t, "matrix.json", b"\x02" + json.dumps(matrix).encode())
    write(t, "broken.json", b"\x02" + b'{"calibration": {"type_id": "opencv-matrix", "rows": 4,')


def address_seeds():
    t = "settings_address"
    for i, text in enumerate(["10.1.1.188", "10.1.1.255", "10.1.1", "10..1.1", "256.1.1.1", "", "10.1.1.188.",
                              " 10.1.1.188", "10.1.1.188 ", "010.001.001.188", "controller.local",
                              "$A.x1.0x1.0XFe", "-0.+1.2.3", "2147483648", "0xFFFFFFFF", "-2147483648"]):
        write(t, "text%02d" % i, b"\x00" + text.encode())
    write(t, "utf16_fullwidth", b"\x01" + "１０.1.1.188".encode("utf-16-le"))


def sim_seeds():
    t = "sim_requests"

    def item(length, cmd, params=b"", kind=0, packnum=1):
        return head(8 + length, packnum, kind, 0) + struct.pack("<HBB", length, cmd, 0) + params

    stop = item(4, 0x84)
    start = item(8, 0x83, struct.pack("<i", 10))
    lcdq = head(20, 0, 1, 0) + struct.pack("<HBBII", 12, 0x62, 0, 2560, 1536)
    key = head(16, 0, 0, 0) + struct.pack("<HBBHH", 8, 0x94, 0, 5, 1)
    move = head(16, 0, 3, 0) + struct.pack("<HBBi", 8, 0x01, 0, 12500)
    regs = head(88, 1, 1, 0) + struct.pack("<HBB", 80, 0x61, 0) + struct.pack("<19I", *POLLED)
    tables = item(8, 0x67, bytes(4), 1) + item(8, 0x68, bytes(4), 1) + item(8, 0x69, bytes(4), 1)
    write(t, "register_query", cuts() + regs)
    write(t, "lcd_and_keys", cuts() + lcdq + key + lcdq)
    write(t, "monitor_start_stop", cuts() + start + stop)
    write(t, "move_and_tables", cuts(100, pause=True) + move + tables)
    write(t, "garbage_then_query", cuts() + b"\xff" * 9 + regs)


if __name__ == "__main__":
    controller_seeds()
    vision_seeds()
    sensor_seeds()
    matrix_seeds()
    address_seeds()
    sim_seeds()
