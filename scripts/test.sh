#!/usr/bin/env bash
# Builds and runs every test: a plain build, then ASan+UBSan and TSan builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

run_suite() { # name, cmake args...
  local dir=build/$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  # The window tests need a display and the vault tests a session bus with an
  # unlocked keyring; both are started here for the whole run.
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    bash -c 'echo -n ci-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
             ctest --test-dir "$0" --output-on-failure -j "$1" --timeout 300' "$dir" "$jobs"
}

run_suite test -DCMAKE_BUILD_TYPE=Debug
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=address,undefined
run_suite tsan -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=thread -DQUILL_TSAN_ONLY=ON
