#!/usr/bin/env bash
# Starts the program from a build folder on the tests' small stand-in networks, for a first look.
#
# The try keeps its settings in a folder of its own (<build>/try/config, as XDG_CONFIG_HOME), marked as set up
# already: the set-up wizard would offer the real networks' download, which the stand-ins do not need. Your own
# settings, and what `make run` starts with, stay untouched.
#
# Skipping the wizard skips its choices too, so a try sends nothing to the maker: its first settings have the usage
# statistics and the update check off. Switching them on in the try's Settings sticks, as in the program.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
config="$build/try/config"
mkdir -p "$config/com.ulvarnest.zorvik"
touch "$config/com.ulvarnest.zorvik/onboarded"
settings="$config/com.ulvarnest.zorvik/settings.json"
if [ ! -e "$settings" ]; then
    # The layout the program writes.
    printf '{\n  "gpu": null,\n  "analytics": false,\n  "checkUpdates": false\n}' >"$settings"
fi
export XDG_CONFIG_HOME="$config"
export ZORVIK_MODEL_DIR="$build/test-models/tiny"
exec "$(dirname "$0")/run.sh" "$build" "${@:2}"
