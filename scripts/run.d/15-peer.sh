#!/usr/bin/env bash
# role: helper
# log: var/log/peer.log
# A second device on the virtual air, so discovery has something to find: a small raw HCI host
# on the virtual controller's second controller makes it discoverable and connectable as
# "Peer Watch" (its name also in its extended inquiry response), advertises over LE under the
# same name, and then only reads events.
set -euo pipefail
: "${ZELKO_ROOT:?}"
sock="$ZELKO_ROOT/dev/peer.sock"
for _ in $(seq 100); do
  [ -S "$sock" ] && break
  sleep 0.05
done
exec python3 -u - "$sock" <<'PY'
import socket, sys

s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
buf = b""

def event():
    global buf
    while True:
        if len(buf) >= 3 and buf[0] == 4 and len(buf) >= 3 + buf[2]:
            e, buf = buf[:3 + buf[2]], buf[3 + buf[2]:]
            return e
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(0)
        buf += chunk

def command(opcode, params=b""):
    s.sendall(bytes([1, opcode & 0xFF, opcode >> 8, len(params)]) + params)
    while True:
        e = event()
        if e[1] == 0x0E and e[4] | e[5] << 8 == opcode:
            return e[6]

name = b"Peer Watch"
eir = bytes([len(name) + 1, 0x09]) + name
for opcode, params in ((0x0C03, b""), (0x0C13, name + bytes(248 - len(name))),
                       (0x0C52, b"\x00" + eir + bytes(240 - len(eir))), (0x0C1A, b"\x03")):
    status = command(opcode, params)
    if status:
        print("peer: command 0x%04x failed with status %d" % (opcode, status))
        sys.exit(1)
# It also advertises over LE (connectable, every 100 ms), named and with the Heart Rate
# service UUID 180D, so an LE scan has something to find.
adv = bytes([2, 0x01, 0x06, len(name) + 1, 0x09]) + name + bytes([3, 0x03, 0x0D, 0x18])
for opcode, params in ((0x2006, bytes([0xA0, 0, 0xA0, 0, 0, 0, 0]) + bytes(6) + bytes([7, 0])),
                       (0x2008, bytes([len(adv)]) + adv + bytes(31 - len(adv))), (0x200A, b"\x01")):
    status = command(opcode, params)
    if status:
        print("peer: command 0x%04x failed with status %d" % (opcode, status))
        sys.exit(1)
print('peer: "Peer Watch" is discoverable and connectable, and advertises over LE')
while True:
    event()
PY
