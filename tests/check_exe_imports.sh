#!/usr/bin/env bash
# The product executable: PE32+ for the Windows GUI subsystem, statically
# linked (only system DLLs imported) and without user32.dll among its imports.
set -u
exe=$1
dump=$(x86_64-w64-mingw32-objdump -p "$exe") || { echo "objdump failed"; exit 1; }
fail=0
grep -q 'Magic[[:space:]]*020b' <<<"$dump" || { echo "not PE32+"; fail=1; }
grep -q 'Subsystem[[:space:]]*00000002' <<<"$dump" || { echo "not the Windows GUI subsystem"; fail=1; }
dlls=$(grep 'DLL Name:' <<<"$dump" | awk '{print tolower($3)}' | sort -u)
echo "imports:" $dlls
[ -n "$dlls" ] || { echo "no imports found"; fail=1; }
allowed='^(kernel32|msvcrt|ws2_32|mswsock|iphlpapi|bcrypt|shell32|advapi32)\.dll$'
for dll in $dlls; do
  if ! grep -Eq "$allowed" <<<"$dll"; then echo "unexpected import: $dll"; fail=1; fi
done
grep -qx 'user32.dll' <<<"$dlls" && { echo "user32.dll is imported"; fail=1; }
[ $fail -eq 0 ] && echo "ok"
exit $fail
