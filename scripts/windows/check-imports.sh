#!/usr/bin/env bash
# Checks that Windows programs import only DLLs every Windows 10 and 11 has, so that
# they run there as they are: the compiler's run time (libstdc++, libgcc,
# winpthreads) must be linked in. Usage: check-imports.sh PROGRAM.exe...
set -euo pipefail
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
system='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|secur32|setupapi|hid|gdi32|msimg32|comctl32|comdlg32|shlwapi|bcrypt|crypt32|wldap32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
for exe in "$@"; do
  dlls=$("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}')
  [ -n "$dlls" ] || { echo "check-imports: $exe imports nothing (not a program?)" >&2; status=1; continue; }
  others=$(grep -Ev "$system" <<<"$dlls" || true)
  if [ -n "$others" ]; then
    echo "check-imports: $exe needs DLLs a plain Windows does not have: $(echo $others)" >&2
    status=1
  fi
done
exit $status
