#!/usr/bin/env bash
# Installs what is missing, builds a Release build and starts the main program.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
kelo_install_packages
kelo_build build/release -DCMAKE_BUILD_TYPE=Release
exec build/release/cli/kelotable --help "$@"
