#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole CTest suite twice: a Release build with
# g++, and a build with AddressSanitizer and UndefinedBehaviorSanitizer (clang, with the fuzz
# targets' short seeded runs).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
kelo_install_packages
jobs=$(nproc)

kelo_build build/release -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build/release --output-on-failure -j "$jobs"

CC=clang CXX=clang++ kelo_build build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELO_SANITIZE=ON -DKELO_BENCH=OFF -DKELO_FUZZ=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
