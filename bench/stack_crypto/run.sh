#!/usr/bin/env bash
# Runs the crypto port's benchmarks: operations per second of the port beside the library's
# own EVP calls for the same operation (the floor), and their ratio.
set -euo pipefail
export PYTHONPATH="$(cd "$(dirname "$0")/.." && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/summary.py
dir=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench_stack_crypto" --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
import summary
runs = {b["name"]: b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        for b in json.load(open(sys.argv[1]))["benchmarks"]}
pairs = [
    ("BM_PortAES128", "BM_EvpAES128", "AES-128 block"),
    ("BM_PortAESCMAC/16", "BM_EvpCMAC/16", "AES-CMAC, 16-byte message"),
    ("BM_PortAESCMAC/65", "BM_EvpCMAC/65", "AES-CMAC, 65-byte message"),
    ("BM_PortECDH", "BM_EvpECDH", "P-256 ECDH"),
    ("BM_PortP256KeyPair", "BM_EvpP256KeyPair", "P-256 key pair"),
]
for port, floor, what in pairs:
    if port in runs and floor in runs:
        p, f = 1 / runs[port], 1 / runs[floor]
        print(f"{what}: port {p:,.0f}/s, library {f:,.0f}/s, port/library {p / f:.2f}")
        summary.add(what, f"{p:,.0f}/s", f"{f:,.0f}/s library", p / f)
PY
