#!/usr/bin/env bash
# Every program of the system explains itself: "--help" prints its usage on standard output and
# exits 0; an unknown option is an error that names the option, with status 2, before the
# program does anything else. Arguments: the programs (paths), each optionally followed by
# ":WORDS" naming the words that come before the option (a command, e.g. "zsign:sign").
set -uo pipefail
root=$(mktemp -d "${TMPDIR:-/tmp}/every-program.XXXXXX")
trap 'rm -rf "$root"' EXIT
export ZELKO_ROOT=$root
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for spec in "$@"; do
  prog=${spec%%:*}
  words=()
  [ "$spec" = "$prog" ] || read -r -a words <<<"${spec#*:}"
  name="$(basename "$prog") ${words[*]}"
  status=0
  timeout 20 "$prog" "${words[@]}" --help >"$root/out" 2>"$root/err" </dev/null || status=$?
  [ "$status" = 0 ] || fail "$name --help exited with $status: $(cat "$root/err")"
  head -n 1 "$root/out" | grep -q '^usage: ' || fail "$name --help printed no usage: $(head -n 2 "$root/out")"
  status=0
  timeout 20 "$prog" "${words[@]}" --no-such-option >"$root/out" 2>"$root/err" </dev/null || status=$?
  [ "$status" = 2 ] || fail "$name --no-such-option exited with $status, not 2"
  grep -q -- "--no-such-option" "$root/err" || fail "$name does not name the unknown option: $(head -n 1 "$root/err")"
done
[ "$failures" = 0 ] || exit 1
echo "every program: $# checked"
