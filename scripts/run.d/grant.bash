# Sourced by scripts/run.d entries (not run by itself: scripts/run starts only *.sh):
# grant NAME PROGRAM SIGNING_ID ENTITLEMENT...
# writes the run's registry entry etc/tavel/entitlements.d/NAME.plist for PROGRAM, granting each
# ENTITLEMENT (true). The run rewrites its own entries at every start; a file of the user's that
# sorts before NAME.plist and names the same program (e.g. 00-NAME.plist) is taken instead, and
# files of other names are never touched.
grant() {
  local name=$1 program=$2 id=$3 keys="" e
  shift 3
  [ -x "$program" ] || return 0
  for e in "$@"; do keys+="<key>$e</key><true/>"; done
  mkdir -p "$ZELKO_ROOT/etc/tavel/entitlements.d"
  cat >"$ZELKO_ROOT/etc/tavel/entitlements.d/$name.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$program")</string>
<key>SigningIdentifier</key><string>$id</string>
<key>Entitlements</key><dict>$keys</dict></dict></plist>
PLIST
}
