#!/usr/bin/env bash
# Installs what is missing, builds both builds and runs every test: the Linux
# build's tests natively and the Windows build's tests under Wine. Then the
# same unit and integration tests against the Linux build with AddressSanitizer
# and UndefinedBehaviorSanitizer, then with ThreadSanitizer, and each fuzz
# target for a short run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$SECONDS
bash scripts/setup.sh || exit 1
bash scripts/build.sh || exit 1
for preset in asan tsan fuzz; do
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" -j "${ZEL_JOBS:-$(nproc)}" || exit 1
done
echo "builds took $(( (SECONDS - started) / 60 )) min"

export WINEDEBUG=-all
# Boot the Wine prefixes once, quietly (first boot takes a while).
for prefix in "$root/build/wine-unit" "$root/build/windows/wine-base"; do
  if [ ! -f "$prefix/system.reg" ]; then
    WINEPREFIX=$prefix wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix wineserver -w
  fi
done

passed=0
failed=0
status=0
# The browser tests' one npm package, exactly as the lock file pins it.
echo "=== npm ci (tests/browser) ==="
if ! (cd tests/browser && npm ci --no-audit --no-fund); then
  echo "npm ci failed: the browser tests will fail"
  status=1
fi
for preset in native windows asan tsan fuzz; do
  log=$root/build/ctest-$preset.log
  echo "=== tests: $preset build ==="
  # The Linux builds' tests run two at a time (each has a lab of its own);
  # the Windows build's one at a time, as Wine is slow to start under load,
  # and the fuzz targets one at a time, each with the whole machine.
  jobs=${ZEL_TEST_JOBS:-2}
  case $preset in windows | fuzz) jobs=${ZEL_TEST_JOBS:-1} ;; esac
  ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
done
echo "$passed passed, $failed failed, in $(( (SECONDS - started) / 60 )) min"
exit $status
