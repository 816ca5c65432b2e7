#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. As root it installs what
# is missing; otherwise it names the missing packages and fails.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libsqlite3-dev sqlite3
          libgtest-dev libgmock-dev libbenchmark-dev libzip-dev libcli11-dev libcurl4-openssl-dev
          zip unzip lintian
          python3 time hamradio-files libcpp-httplib-dev nlohmann-json3-dev wrk
          chromium chromium-driver python3-selenium ${CALLDESK_EXTRA_PACKAGES:-})
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
