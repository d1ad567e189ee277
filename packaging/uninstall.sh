#!/bin/sh
# Removes what `cmake --install` put into this prefix, as listed beside this script
# when it was installed, and nothing else: a staged install (DESTDIR) removes its
# staged files only, another prefix's install is never touched. Run it as the user
# who installed (root for a system prefix).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list=$here/installed-files.txt
[ -f "$list" ] || { echo "uninstall: $list is missing; nothing removed" >&2; exit 1; }
# The list names the files as installed for the prefix; a staged copy sits below
# the folder that holds that prefix.
prefix=$(sed -n 's/^# prefix: //p' "$list")
case $here in
  *"$prefix/share/tessaro-update") root=${here%"$prefix/share/tessaro-update"} ;;
  *) echo "uninstall: $here is not $prefix/share/tessaro-update; nothing removed" >&2; exit 1 ;;
esac
status=0
while IFS= read -r f; do
  if [ -f "$root$f" ] || [ -L "$root$f" ]; then
    if rm -f -- "$root$f"; then echo "removed $root$f"; else status=1; fi
  fi
done <<EOF_LIST
$(grep -v '^#' "$list")
EOF_LIST
rm -f -- "$list" "$here/uninstall.sh"
rmdir -- "$here" "$root$prefix/share/doc/tessaro-update" 2>/dev/null || true
echo "uninstall: done. A removed udev rule is forgotten after: udevadm control --reload (as root)"
exit $status
