#!/usr/bin/env bash
# Starts the program from a build folder on the tests' small stand-in networks, for a first look.
#
# The try keeps its settings in a folder of its own (<build>/try/config, as XDG_CONFIG_HOME), marked as set up
# already: the set-up wizard would offer the real networks' download, which the stand-ins do not need. Your own
# settings, and what `make run` starts with, stay untouched.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
config="$build/try/config"
mkdir -p "$config/com.ulvarnest.zorvik"
touch "$config/com.ulvarnest.zorvik/onboarded"
export XDG_CONFIG_HOME="$config"
export ZORVIK_MODEL_DIR="$build/test-models/tiny"
exec "$(dirname "$0")/run.sh" "$build" "${@:2}"
