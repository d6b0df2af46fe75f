#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need,
# and fetches the ONNX Runtime library that the emotion engine's runtime tests
# load (see fetch_onnxruntime below) and the browser driver of the dashboard
# check (see fetch_playwright_core below).
# Idempotent: packages already present are skipped and the library is fetched
# once into a cache outside the build tree, so a second run is quick.
#
#   scripts/setup.sh                           install and fetch
#   scripts/setup.sh --print-onnxruntime-path  where the library is (or would be) kept
#   scripts/setup.sh --print-playwright-path   where the browser driver is (or would be) kept
set -euo pipefail

# The ONNX Runtime shared library ships inside the npm package onnxruntime-node;
# the tests need only its Linux x86-64 library, so the package is fetched with
# `npm pack` (a plain download: none of its install scripts run) and that one
# file is extracted. The folder is named after the minor version, so a change
# of version fetches anew and a second run finds the file and does nothing.
ORT_NPM_VERSION="1.31"
ORT_LIB_IN_PACKAGE="package/bin/napi-v6/linux/x64/libonnxruntime.so.1"

cache_root() {
  if [ -n "${VELMORINTH_CACHE_DIR:-}" ]; then
    echo "$VELMORINTH_CACHE_DIR"
  elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    echo "$XDG_CACHE_HOME/velmorinth"
  elif [ -n "${HOME:-}" ]; then
    echo "$HOME/.cache/velmorinth"
  else
    echo "/var/cache/velmorinth"
  fi
}

ort_dir() { echo "$(cache_root)/onnxruntime-node-$ORT_NPM_VERSION"; }
ort_lib() { echo "$(ort_dir)/libonnxruntime.so.1"; }

# Never fails the set-up: without the library the runtime tests are skipped
# and say why.
fetch_onnxruntime() {
  local lib dir tmp
  lib="$(ort_lib)"
  [ -f "$lib" ] && return 0
  if [ "$(uname -s)-$(uname -m)" != "Linux-x86_64" ]; then
    echo "setup: no ONNX Runtime library for $(uname -s)-$(uname -m); the ONNX Runtime tests will be skipped"
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: npm not found; the ONNX Runtime tests will be skipped (install npm and run scripts/setup.sh again)"
    return 0
  fi
  dir="$(ort_dir)"
  if ! mkdir -p "$dir" 2>/dev/null; then
    echo "setup: cannot create $dir; the ONNX Runtime tests will be skipped"
    return 0
  fi
  tmp="$(mktemp -d "$dir/.fetch.XXXXXX")"
  echo "setup: fetching onnxruntime-node@$ORT_NPM_VERSION for the ONNX Runtime library"
  if (cd "$tmp" && npm pack "onnxruntime-node@$ORT_NPM_VERSION" --ignore-scripts --silent >/dev/null) &&
     tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" "$ORT_LIB_IN_PACKAGE"; then
    # Renamed into place whole, so an interrupted fetch never leaves a torn library.
    mv -f "$tmp/$ORT_LIB_IN_PACKAGE" "$lib"
    echo "setup: ONNX Runtime library at $lib"
  else
    echo "setup: could not fetch onnxruntime-node@$ORT_NPM_VERSION; the ONNX Runtime tests will be skipped"
  fi
  rm -rf "$tmp"
}

# The dashboard check drives Debian's chromium through playwright-core, an npm
# package of plain JavaScript (its install scripts, which would download a
# browser of their own, are not run). Kept in the cache beside the library.
PLAYWRIGHT_CORE_VERSION="1.66.0"
playwright_dir() { echo "$(cache_root)/playwright-core-$PLAYWRIGHT_CORE_VERSION"; }

# Never fails the set-up: without the driver the dashboard check is skipped
# and says why.
fetch_playwright_core() {
  local dir tmp
  dir="$(playwright_dir)"
  [ -f "$dir/node_modules/playwright-core/package.json" ] && return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: npm not found; the dashboard browser check will be skipped"
    return 0
  fi
  if ! mkdir -p "$(cache_root)" 2>/dev/null; then
    echo "setup: cannot create $(cache_root); the dashboard browser check will be skipped"
    return 0
  fi
  tmp="$(mktemp -d "$(cache_root)/.playwright.XXXXXX")"
  echo "setup: fetching playwright-core@$PLAYWRIGHT_CORE_VERSION for the dashboard browser check"
  if npm install --prefix "$tmp" --ignore-scripts --no-audit --no-fund --silent \
       "playwright-core@$PLAYWRIGHT_CORE_VERSION" >/dev/null 2>&1; then
    # Moved into place whole, so an interrupted fetch never leaves half a package.
    rm -rf "$dir"
    mv "$tmp" "$dir"
    echo "setup: playwright-core at $dir"
  else
    rm -rf "$tmp"
    echo "setup: could not fetch playwright-core@$PLAYWRIGHT_CORE_VERSION; the dashboard browser check will be skipped"
  fi
}

if [ "${1:-}" = "--print-playwright-path" ]; then
  echo "$(playwright_dir)/node_modules/playwright-core"
  exit 0
fi

if [ "${1:-}" = "--print-onnxruntime-path" ]; then
  ort_lib
  exit 0
fi

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev
  libtomlplusplus-dev libspdlog-dev libfmt-dev
  libsqlite3-dev librocksdb-dev
  libssl-dev libargon2-dev zlib1g-dev libzstd-dev libisal-dev
  libre2-dev libicu-dev libtbb-dev libhnswlib-dev libstemmer-dev
  wrk
  nodejs chromium
  curl jq python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

fetch_onnxruntime
fetch_playwright_core
