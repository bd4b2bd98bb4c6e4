#!/usr/bin/env bash
# Installs every Debian package the Linux build and its tests need.
# Idempotent: packages already present are not touched, and apt is not even
# consulted when nothing is missing. Runs as root without interaction.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang clang-format clang-tidy clang-tidy-16 clang-16 libclang-rt-16-dev
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libcpp-httplib-dev
  libzip-dev libsodium-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)

# nodejs and npm: the schema check of the configurations the program writes.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#packages[@]} packages present"
  exec "$(dirname "$0")/schema-deps.sh"
fi

echo "deps: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
"$(dirname "$0")/schema-deps.sh"
