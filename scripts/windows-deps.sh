#!/usr/bin/env bash
# Prepares the Windows cross build: the MinGW-w64 compilers, Wine, and static
# builds of the third-party libraries made from Debian's own source packages.
#
# Each library is built once into its own folder of the cache
# (${TEV_MINGW_CACHE:-~/.cache/tevrolan/mingw-deps}/<package>-<Debian version>-<key>)
# and reused by every later run and every work tree. The key is a hash of
# everything else that shapes the build: the toolchain file, the compilers'
# Debian versions and the package's build options in this script. A change to
# any of them, or a new Debian version, gets a new folder. Folders that no run
# has used for TEV_MINGW_CACHE_KEEP_DAYS days (default 3) are removed, so
# another work tree on an older branch keeps its own folders while it is in
# use. Nothing is downloaded from outside Debian's archive. At the end the
# list of prefixes is written to the CMake file given as the first argument
# (default build/mingw-deps.cmake), which the `windows` preset reads.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build/mingw-deps.cmake}
cache=${TEV_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tevrolan/mingw-deps}
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

log() { echo "windows-deps: $*"; }

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
apt() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 "$@"
}

install_packages() {
  local packages=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
    dpkg-dev autoconf automake libtool make cmake ninja-build ccache nlohmann-json3-dev
  )
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return
  log "installing ${missing[*]}"
  apt update -qq
  apt install -y -qq --no-install-recommends "${missing[@]}"
}

# Source lines for the archive the machine already uses: every enabled `deb`
# entry of this Debian release (its suites start with the release's code name)
# gets a `deb-src` twin in a file of our own; the original files stay as they are.
debsrc_file=/etc/apt/sources.list.d/tevrolan-deb-src.sources
write_debsrc() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || { log "cannot tell the Debian release"; return 1; }
  {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f && $f != "$debsrc_file" ]] || continue
      awk -v cn="$codename" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && types !~ /deb-src/ && suites ~ ("(^| )" cn) && enabled != "no")
            printf "Types: deb-src\n%s\n\n", body
          types = ""; suites = ""; enabled = ""; body = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^Types:/ { types = $0; sub(/^Types:[ \t]*/, "", types); next }
        /^Suites:/ { suites = $0; sub(/^Suites:[ \t]*/, "", suites) }
        /^Enabled:/ { enabled = tolower($2) }
        { body = body (body == "" ? "" : "\n") $0 }
        END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      awk -v cn="$codename" '
        $1 == "deb" {
          line = $0; sub(/^deb[ \t]+/, "", line)
          n = split(line, w, /[ \t]+/); i = 1
          signed = ""
          if (w[1] ~ /^\[/) {
            for (; i <= n; i++) {
              o = w[i]; gsub(/[][]/, "", o)
              if (o ~ /^signed-by=/) signed = "Signed-By: " substr(o, 11) "\n"
              if (w[i] ~ /\]$/) break
            }
            i++
          }
          if (w[i + 1] ~ ("^" cn))
            printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n%s\n", w[i], w[i + 1], substr(line, index(line, w[i + 2])), signed
        }' "$f"
    done
  } | awk 'BEGIN { RS = ""; ORS = "\n\n" } { print }'
}

ensure_debsrc() {
  if apt-get indextargets --format '$(CREATED_BY)' | grep -qx Sources; then
    apt-cache showsrc --only-source yaml-cpp 2>/dev/null | grep -q '^Version:' && return
  else
    local text
    text=$(write_debsrc)
    [[ -n $text ]] || { log "no Debian archive entry to mirror as deb-src"; return 1; }
    log "adding deb-src entries in $debsrc_file"
    printf '%s\n' "$text" | "${sudo_cmd[@]}" tee "$debsrc_file" >/dev/null
  fi
  apt update -qq
}

# The highest version the archive offers; exactly that one is fetched.
source_version() {
  local best="" v
  for v in $(apt-cache showsrc --only-source "$1" | awk '/^Version:/ { print $2 }'); do
    if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}

# Unpacks version $2 of source package $1 into a fresh folder and prints its path.
fetch_source() {
  local pkg=$1 version=$2 work=$cache/.work/$1
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && apt-get source -qq --only-source "$pkg=$version" >/dev/null 2>"$work/fetch.log") || {
    cat "$work/fetch.log" >&2
    return 1
  }
  find "$work" -mindepth 1 -maxdepth 1 -type d | head -1
}

cmake_build() {  # source dir, prefix, extra CMake options...
  local src=$1 prefix=$2; shift 2
  cmake -S "$src" -B "$src/_build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$src/_configure.log" 2>&1 &&
    cmake --build "$src/_build" -j "$jobs" >"$src/_build.log" 2>&1 &&
    cmake --install "$src/_build" >"$src/_install.log" 2>&1
}

build_curl() {
  cmake_build "$1" "$2" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
}

build_yaml_cpp() {
  cmake_build "$1" "$2" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
}

build_libzip() {
  cmake_build "$1" "$2" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DBUILD_OSSFUZZ=OFF
}

build_googletest() {
  cmake_build "$1" "$2" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

build_libsodium() {
  local src=$1 prefix=$2
  (
    cd "$src" &&
      ./autogen.sh -s >_autogen.log 2>&1 &&
      ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
        --disable-dependency-tracking CC="ccache $host-gcc-posix" >_configure.log 2>&1 &&
      make -j "$jobs" >_build.log 2>&1 &&
      make install >_install.log 2>&1
  )
}

# cpp-httplib is used as its original single header on Windows.
build_cpp_httplib() {
  local header
  header=$(find "$1" -maxdepth 1 -name httplib.h | head -1)
  [[ -n $header ]] || { log "httplib.h not found in the cpp-httplib source"; return 1; }
  install -D -m 0644 "$header" "$2/include/httplib.h"
}

# The part of a folder's name that changes with the build's inputs other
# than the package's own version: the toolchain file, the cross compilers and
# the functions that configure and build package $1 with build_$2.
compilers=""
read_compilers() {
  compilers=$(dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix \
    gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev) || {
    log "the MinGW-w64 compilers are not installed"
    return 1
  }
}
build_key() {
  {
    cat "$toolchain"
    echo "$host $compilers"
    declare -f cmake_build "build_$2"
  } | sha256sum | cut -c1-12
}

# A folder in use is stamped, so that clean-up can tell it from the folders
# of older keys.
mark_used() { touch "$1/.used"; }

# Builds source package $1 with build_$2 unless its version and key are
# cached; prints the prefix.
cached_build() {
  local pkg=$1 builder=$2 version prefix src started
  version=$(source_version "$pkg")
  [[ -n $version ]] || { log "no source package $pkg in the archive"; return 1; }
  prefix=$cache/$pkg-${version//[:~]/_}-$(build_key "$pkg" "$builder")
  if [[ ! -f $prefix/.complete ]]; then
    started=$SECONDS
    log "building $pkg $version into ${prefix##*/}" >&2
    rm -rf "$prefix"
    src=$(fetch_source "$pkg" "$version") || return 1
    if ! "build_$builder" "$src" "$prefix" >&2; then
      log "building $pkg failed; logs are in $src" >&2
      return 1
    fi
    echo "$version" >"$prefix/.complete"
    rm -rf "$cache/.work/$pkg"
    log "built $pkg in $((SECONDS - started)) s" >&2
  fi
  mark_used "$prefix"
  echo "$prefix"
}

# nlohmann/json is header-only: the Linux package's files serve both builds.
nlohmann_prefix() {
  local version prefix
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  prefix=$cache/nlohmann-json3-${version//[:~]/_}
  if [[ ! -f $prefix/.complete ]]; then
    rm -rf "$prefix" && mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    echo "$version" >"$prefix/.complete"
  fi
  mark_used "$prefix"
  echo "$prefix"
}

# Removes the cache folders that are not among the prefixes given and that no
# run has used for the last $keep_days days (an unfinished build's folder
# included). Runs under the cache's lock, so no build is writing to them.
remove_stale() {
  local keep_days=${TEV_MINGW_CACHE_KEEP_DAYS:-3} dir stamp current p
  for dir in "$cache"/*/; do
    dir=${dir%/}
    [[ -d $dir ]] || continue
    current=0
    for p in "$@"; do [[ $p == "$dir" ]] && current=1; done
    ((current)) && continue
    stamp=$dir
    [[ -f $dir/.complete ]] && stamp=$dir/.complete
    [[ -f $dir/.used ]] && stamp=$dir/.used
    if [[ -n $(find "$stamp" -maxdepth 0 -mtime +"$((keep_days - 1))") ]]; then
      log "removing ${dir##*/}, unused for more than $keep_days days"
      rm -rf "$dir"
    fi
  done
}

main() {
  local started=$SECONDS
  install_packages
  read_compilers
  mkdir -p "$cache"
  # One build at a time per cache, whichever work tree asks.
  exec 9>"$cache/.lock"
  flock 9
  local prefixes=() p
  p=$(nlohmann_prefix) && prefixes+=("$p")
  ensure_debsrc
  local entry
  for entry in curl:curl yaml-cpp:yaml_cpp libzip:libzip libsodium:libsodium \
    googletest:googletest cpp-httplib:cpp_httplib; do
    p=$(cached_build "${entry%%:*}" "${entry#*:}") || exit 1
    prefixes+=("$p")
  done
  remove_stale "${prefixes[@]}"
  mkdir -p "$(dirname "$out")"
  local list
  list=$(IFS=';' && echo "${prefixes[*]}")
  local text="# Written by scripts/windows-deps.sh: static Windows builds of the dependencies.
set(TEV_MINGW_PREFIXES \"$list\")"
  [[ -f $out && $(cat "$out") == "$text" ]] || printf '%s\n' "$text" >"$out"
  log "ready in $((SECONDS - started)) s (cache $cache)"
}

main "$@"
