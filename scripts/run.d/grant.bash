# Sourced by scripts/run.d entries (not run by itself: scripts/run starts only *.sh):
# [GRANT_BUNDLE=BUNDLE_ID] grant NAME PROGRAM SIGNING_ID ENTITLEMENT...
# writes the run's registry entry etc/tavel/entitlements.d/NAME.plist for PROGRAM, granting each
# ENTITLEMENT (true); an app's entry names its bundle (GRANT_BUNDLE) as well. The run rewrites
# its own entries at every start; a file of the user's that sorts before NAME.plist and names the
# same program (e.g. 00-NAME.plist) is taken instead, and files of other names are never touched.
grant() {
  local name=$1 program=$2 id=$3 keys="" bundle="" e
  shift 3
  [ -x "$program" ] || return 0
  for e in "$@"; do keys+="<key>$e</key><true/>"; done
  [ -z "${GRANT_BUNDLE:-}" ] || bundle="<key>BundleIdentifier</key><string>$GRANT_BUNDLE</string>"
  write_entry "$name" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Executable</key><string>$(realpath "$program")</string>
$bundle<key>SigningIdentifier</key><string>$id</string>
<key>Entitlements</key><dict>$keys</dict></dict></plist>
PLIST
}
# write_entry NAME: the registry entry etc/tavel/entitlements.d/NAME.plist becomes standard
# input. The daemons read the registry while entries are written: each is written beside it
# (a name the registry does not read) and renamed into place, so a reader finds the old entry
# or the new one, never a part.
write_entry() {
  local dir="$ZELKO_ROOT/etc/tavel/entitlements.d"
  mkdir -p "$dir"
  cat >"$dir/.$1.plist.new"
  mv -f "$dir/.$1.plist.new" "$dir/$1.plist"
}
