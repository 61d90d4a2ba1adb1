#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12: system packages through apt-get and
# npm packages through their committed lock files. Safe to run again: it only installs what is missing.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)

debian_packages=(
    # tool chain
    build-essential cmake ninja-build pkg-config git curl ca-certificates xz-utils
    clang-14 libclang-rt-14-dev
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # engine: tokenizer text classes, stand-in networks, reference implementations for benchmarks
    libutf8proc-dev zlib1g-dev python3 python3-onnx python3-numpy python3-pil python3-opencv
    # image worker: codecs and JSON
    nlohmann-json3-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libtiff-dev libstb-dev
    # telemetry: HTTP client, and a real server for the tests
    libcurl4-openssl-dev libcpp-httplib-dev
    # desktop host
    libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli webkit2gtk-driver
    xvfb xauth dbus dbus-x11 at-spi2-core fonts-dejavu-core libxtst-dev
    # front-end tests in a real browser
    chromium
)

missing=()
for p in "${debian_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, each folder from its own lock file; install scripts stay off (the ONNX Runtime
# package would otherwise try to download CUDA files).
for dir in third_party/onnxruntime web tests/window app/mcp-server/tests; do
    [ -f "$top/$dir/package-lock.json" ] || continue
    stamp="$top/$dir/node_modules/.installed-from-lock"
    if [ -f "$stamp" ] && cmp -s "$stamp" "$top/$dir/package-lock.json"; then
        continue
    fi
    echo "setup: npm ci in $dir"
    (cd "$top/$dir" && ONNXRUNTIME_NODE_INSTALL=skip npm ci --ignore-scripts --no-audit --no-fund)
    cp "$top/$dir/package-lock.json" "$stamp"
done
