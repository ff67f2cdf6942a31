#!/usr/bin/env bash
# Installs what is missing, builds a Release build and starts the main program.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/common.sh
kelo_install_packages
kelo_build build/release -DCMAKE_BUILD_TYPE=Release
# Install the command-line tool: /usr/local for root, ~/.local otherwise (KELOTABLE_PREFIX overrides).
if [ "$(id -u)" -eq 0 ]; then default_prefix=/usr/local; else default_prefix="$HOME/.local"; fi
prefix=${KELOTABLE_PREFIX:-$default_prefix}
cmake --install build/release --prefix "$prefix" --component kelotable >/dev/null
echo "kelotable installed in $prefix/bin"
exec "$prefix/bin/kelotable" --help "$@"
