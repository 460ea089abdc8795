#!/usr/bin/env python3
"""Prints the power log's events with Python's plistlib, an independent reader.

usage: read_events.py [ROOT]   (ROOT defaults to $ZELKO_ROOT, else /)

One line per event, oldest first: the client, the event name, then key=repr(value) for each
key of the event's dictionary, sorted, so that booleans print True/False and numbers as
numbers. Exits 1 on a torn or foreign file."""
import os
import plistlib
import struct
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ZELKO_ROOT", "/")
folder = os.path.join(root, "var/db/powerlog")
for name in ("events.bplist.1", "events.bplist"):
    try:
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        continue
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            sys.exit("%s: torn record at %d" % (name, at))
        (n,) = struct.unpack_from("<I", data, at)
        if n > len(data) - at - 4:
            sys.exit("%s: torn record at %d" % (name, at))
        event = plistlib.loads(data[at + 4:at + 4 + n], fmt=plistlib.FMT_BINARY)
        at += 4 + n
        payload = event["Payload"]
        print(event["ClientID"], event["EventName"],
              " ".join("%s=%r" % (k, payload[k]) for k in sorted(payload)), flush=True)
