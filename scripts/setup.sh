#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need. Safe to run again:
# it only calls apt-get when a package is missing, and npm only when a lockfile changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  # libraries
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev libbrotli-dev libssl-dev
  libasio-dev libcpp-httplib-dev libgtest-dev libgmock-dev libzip-dev libpoppler-cpp-dev
  libexpat1-dev
  # the language model (qnl-lm): libtorch on OpenBLAS with OpenMP threads, PCRE2 for the
  # tokenizer, jemalloc for its memory
  libtorch-dev libopenblas0-openmp libpcre2-dev libjemalloc-dev
  # window
  libwebkit2gtk-4.1-dev libgtk-3-dev webkit2gtk-driver xvfb openbox xdotool x11-utils
  # pages, icons and browser tests
  nodejs chromium librsvg2-bin imagemagick brotli
  # the Debian package: its checks, and the colour emoji font it recommends
  lintian desktop-file-utils appstream fonts-noto-color-emoji
  # test fixtures and benchmarks
  sqlite3 python3 wrk nginx hyperfine curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# libtorch calls whatever provides libblas.so.3 / liblapack.so.3. Another OpenBLAS build (the
# pthread one) or the reference BLAS may win the alternative by priority; the OpenMP build is
# the one that follows the thread count qnl-lm sets, so select it when it is not current.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for lib in libblas.so.3 liblapack.so.3; do
  name="$lib-$multiarch"
  want="/usr/lib/$multiarch/openblas-openmp/$lib"
  [ -e "$want" ] || continue
  current=$(update-alternatives --query "$name" 2>/dev/null | sed -n 's/^Value: //p')
  if [ "$current" != "$want" ]; then
    echo "setup: selecting $want for $lib"
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" update-alternatives --set "$name" "$want"
  fi
done

# npm packages, per folder with a lockfile; skipped when node_modules matches the lockfile.
# Page tests use Debian's Chromium: no package may download a browser.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
for dir in web e2e; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.qnl-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
