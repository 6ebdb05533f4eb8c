#!/usr/bin/env bash
# Installs the system packages the build and the tests need (Debian 12/13).
# Runs apt-get only when something is missing; needs root for that.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libicu-dev libre2-dev
  nlohmann-json3-dev libcli11-dev libssl-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libhiredis-dev redis-server
  valgrind
)
# clang with libFuzzer and the sanitizer runtimes, for the short fuzzing run of
# the tests (scripts/fuzz.sh). Debian 12's default clang (14) cannot compile
# the core's std::expected, so a versioned one.
if [[ -r /etc/os-release ]]; then
  case "$(. /etc/os-release && echo "${VERSION_ID:-}")" in
    12) packages+=(clang-16 libclang-rt-16-dev) ;;
    13) packages+=(clang-19 libclang-rt-19-dev) ;;
  esac
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
