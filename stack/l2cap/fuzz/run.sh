#!/usr/bin/env bash
# Builds the L2CAP receive-path fuzz target with clang (ASan + UBSan + libFuzzer) and runs it
# for a bounded time. Usage: stack/l2cap/fuzz/run.sh [seconds, default 60]
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
dir="$top/build-fuzz"
seconds="${1:-60}"
command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed" >&2; exit 2; }
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DZELKO_FUZZ=ON -DZELKO_SANITIZE=ON -DZELKO_TESTS=OFF \
  -DZELKO_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" --target stack_l2cap_fuzz -j"${ZELKO_JOBS:-4}"
mkdir -p "$dir/l2cap-corpus"
"$dir/stack/l2cap/stack_l2cap_fuzz" -max_total_time="$seconds" -max_len=2048 "$dir/l2cap-corpus"
