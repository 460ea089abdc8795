#!/usr/bin/env bash
# One exit-status rule for every tool: 0 done, 1 refused or failed, 2 bad usage (the reason and
# the usage on standard error). Each line of the table below is "STATUS|TEXT|COMMAND LINE": the
# command line (words split by blanks; $root and $long expanded) must end with STATUS and, when
# TEXT is not empty, print TEXT on standard error. The call and AVRCP services run in the scratch
# root, as their tools drive them. Arguments: the build tree.
set -uo pipefail
build=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/exit-status.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
export ZELKO_ROOT=$root
long=$(printf 'a%.0s' $(seq 249))
"$build/tools/callservice/callservice" >"$root/callservice.log" 2>&1 & pids+=($!)
"$build/tools/avrcpservice/avrcpservice" >"$root/avrcpservice.log" 2>&1 & pids+=($!)
# Each service answers once it serves its name.
for tool in callctl avrcpctl; do
  dir=callservice; [ "$tool" = avrcpctl ] && dir=avrcpservice
  for _ in $(seq 200); do "$build/tools/$dir/$tool" list >/dev/null 2>&1 && break; sleep 0.05; done
done
failures=0
while IFS='|' read -r want text line; do
  { [ -z "$want" ] || [ "${want:0:1}" = "#" ]; } && continue
  eval "words=($line)"
  words[0]=$build/${words[0]}
  status=0
  timeout 20 "${words[@]}" >"$root/out" 2>"$root/err" </dev/null || status=$?
  if [ "$status" != "$want" ]; then
    echo "FAIL: $line: exit status $status, not $want: $(head -c 300 "$root/err")" >&2
    failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$root/err"; then
    echo "FAIL: $line: standard error does not say \"$text\": $(head -c 300 "$root/err")" >&2
    failures=$((failures + 1))
  elif [ "$want" = 2 ] && ! grep -q '^usage: ' "$root/err"; then
    echo "FAIL: $line: bad usage without the usage: $(head -c 300 "$root/err")" >&2
    failures=$((failures + 1))
  fi
done <<'TABLE'
0||tools/callservice/callctl signal 4
2|unknown command|tools/callservice/callctl ring 5550100
2|unknown command|tools/callservice/callctl signal 4 -60
2|GRADED and BARS are 0 to 255|tools/callservice/callctl signal 99999999999
1|no call to answer|tools/callservice/callctl answer
0||tools/avrcpservice/avrcpctl status
2|unknown command|tools/avrcpservice/avrcpctl bogus
2|repeat off|tools/avrcpservice/avrcpctl repeat sideways
2|unknown command "bogus"|platform/cloud/cloudctl bogus someone@example.com
2|a command and an account are needed|platform/cloud/cloudctl signin
1|cannot read|platform/cloud/cloudctl upload someone@example.com $root/no-such-file
1|no such record: NoSuchRecord|tools/metricsctl/metricsctl last NoSuchRecord
1|no such record: NoSuchRecord|tools/metricsctl/metricsctl list NoSuchRecord
2|unknown command: bogus|tools/metricsctl/metricsctl bogus
2|make-key needs --out|tools/zsign/zsign make-key
2|make-cert needs --key and --out|tools/zsign/zsign make-cert --subject x
0||tools/zsign/zsign make-key --out $root/key.pem
2|not "maybe"|tools/sysstatectl/sysstatectl airplane maybe
2|lowpower takes on|tools/sysstatectl/sysstatectl lowpower
2|unknown command "bogus"|tools/sysstatectl/sysstatectl bogus
0||tools/sysstatectl/sysstatectl airplane off
TABLE
[ "$failures" = 0 ] || exit 1
echo "exit statuses: all as the table says"
