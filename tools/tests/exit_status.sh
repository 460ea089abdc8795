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
# Bad input is refused, not taken.
2|--type rsa: the key types are ec and ed25519|tools/zsign/zsign make-key --out $root/rsa.pem --type rsa
2|would end after 9999-12-31|tools/zsign/zsign make-cert --key $root/key.pem --subject x --days 99999999999999 --out $root/c.pem
0||tools/zsign/zsign make-cert --key $root/key.pem --subject x --days 30 --out $root/c.pem
2|no setting "NoSuchKey"|tools/sonivosettings/sonivosettings NoSuchKey on
0||tools/sonivosettings/sonivosettings deviceSupportsExternalRemoteControl on
2|the name has a control character|tools/sysstatectl/sysstatectl hostname $'a\nb'
2|the name has 249 bytes, at most 248|tools/sysstatectl/sysstatectl hostname $long
0||tools/sysstatectl/sysstatectl hostname "Kitchen Speaker"
2|raw takes one INDEX, 0 or more|tools/metricsctl/metricsctl raw -1
1|not a regular file|tools/trlgdump/trlgdump /dev/zero
TABLE
[ "$failures" = 0 ] || exit 1
echo "exit statuses: all as the table says"
