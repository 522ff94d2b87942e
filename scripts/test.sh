#!/usr/bin/env bash
# Builds and runs every test: a plain build, an ASan+UBSan build, and a TSan build of
# the concurrency suites.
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
run_ctest build/tsan -L concurrency
