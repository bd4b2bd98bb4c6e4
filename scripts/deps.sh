#!/usr/bin/env bash
# Installs every Debian package the Linux build and its tests need.
# Idempotent: packages already present are not touched, and apt is not even
# consulted when nothing is missing. Runs as root without interaction.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang clang-format clang-tidy clang-tidy-16 clang-16 libclang-rt-16-dev
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl curl
  libzip-dev libsodium-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nodejs chromium libwebkit2gtk-4.1-dev xvfb xauth x11-apps x11-utils imagemagick
  locales
)

# npm is packaged apart from nodejs; a machine may already have its own.
command -v npm >/dev/null || packages+=(nodejs npm)

# The Windows build's tests also run under a Russian locale (Wine takes its
# code pages from it): scripts/wine-test.sh's Cyrillic pass.
ru_locale=ru_RU.UTF-8
locale_ready() { locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; }
generate_locale() {
  locale_ready && return
  echo "deps: generating the $ru_locale locale"
  if [[ -f /etc/locale.gen ]] && grep -q "^# *$ru_locale UTF-8" /etc/locale.gen; then
    "${sudo_cmd[@]}" sed -i "s/^# *\($ru_locale UTF-8\)/\1/" /etc/locale.gen
  elif ! grep -q "^$ru_locale UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$ru_locale UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
  locale_ready || { echo "deps: the $ru_locale locale could not be generated" >&2; return 1; }
}

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node packages from a committed lock file, installed again only when the
# lock file changed since the last install: the page's build and tests
# (frontend) and the schema check of the configurations the program writes
# (tests/schema; its schema package's install hook insists on another package
# manager and is not needed to read its JSON files, hence --ignore-scripts).
npm_deps() {  # folder, extra npm ci arguments...
  local dir=$1; shift
  local stamp=$dir/node_modules/.tev-lock.sha256 want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  [[ -f $stamp && $(cat "$stamp") == "$want" ]] && return 0
  echo "deps: npm ci ($dir)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "$@") && echo "$want" >"$stamp"
}
node_deps() {
  npm_deps frontend
  npm_deps tests/schema --ignore-scripts
}

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#packages[@]} packages present"
else
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
generate_locale
node_deps
