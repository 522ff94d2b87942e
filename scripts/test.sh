#!/usr/bin/env bash
# Builds and runs every test: a plain build, an ASan+UBSan build, a TSan build of
# the concurrency and file-broker suites, and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Keep the tests' profiles, caches and cookie jars out of the user's folders.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache XDG_CONFIG_HOME=$scratch/config

# The window tests need a display and the vault tests a session bus with an unlocked
# keyring; both are started here around each ctest run.
run_ctest() { # build dir, extra ctest arguments...
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c '
    echo -n ci-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 "$@"' _ "$@"
}

build() { # build dir, cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

build build/test -DCMAKE_BUILD_TYPE=Debug
run_ctest build/test

build build/asan -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=0 run_ctest build/asan

build build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=thread -DQUILL_TSAN_ONLY=ON
run_ctest build/tsan -L "concurrency|files"

# Every fuzz target at once, 15 seconds each, from its checked-in seeds into a fresh
# corpus. A crash or a sanitizer report fails the run; its input is kept in
# build/fuzz/artifacts.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILL_FUZZ=ON
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
mkdir -p build/fuzz/artifacts
pids=()
targets=()
for source in tests/fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  mkdir -p "$scratch/fuzz/$target"
  build/fuzz/tests/fuzz/"$target" -max_total_time=15 -artifact_prefix=build/fuzz/artifacts/"$target"- \
    "$scratch/fuzz/$target" "tests/fuzz/corpus/$target" >"$scratch/fuzz/$target.log" 2>&1 &
  pids+=($!)
  targets+=("$target")
done
failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz target ${targets[$i]} failed:" >&2
    tail -n 60 "$scratch/fuzz/${targets[$i]}.log" >&2
    failed=1
  fi
done
exit "$failed"
