#!/usr/bin/env bash
# The Debian package: built from the Release build (scripts/package.sh), checked with
# lintian, desktop-file-validate and appstreamcli, installed for real with apt-get, run from
# /usr/bin under Xvfb with the window looking after its backend on the default address
# (tests/package), and purged again, leaving none of its files behind. Needs root (or sudo),
# and port 8000 on the loopback address free: that is the address the installed window uses.
set -euo pipefail
root=${QNL_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${QNL_BUILD:-$root/build}
artifacts=${QNL_PACKAGE_ARTIFACTS:-$build/package-artifacts}

fail() { echo "package: $*" >&2; exit 1; }
for tool in lintian desktop-file-validate appstreamcli dpkg-deb apt-get man Xvfb openbox WebKitWebDriver xprop import node; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || fail "installing the package needs root or password-less sudo"
  as_root=(sudo -n)
fi
if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  fail "something already listens on 127.0.0.1:8000; the installed window uses that address, so stop it first"
fi
if dpkg-query -W -f='${Status}' qnl-desktop 2>/dev/null | grep -q "installed"; then
  fail "qnl-desktop is installed already; remove it first (apt-get purge qnl-desktop)"
fi

deb=$(QNL_BUILD_DIR="$build" bash "$root/scripts/package.sh")
echo "package: $deb"

echo "package: lintian"
lintian --fail-on error,warning --display-info "$deb"

work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then "${as_root[@]}" apt-get purge -y -q qnl-desktop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$work/tree"
desktop-file-validate "$work/tree/usr/share/applications/com.quenloft.app.desktop"
appstreamcli validate --no-net --pedantic "$work/tree/usr/share/metainfo/com.quenloft.app.metainfo.xml"

echo "package: apt-get install $deb"
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "$deb" >/dev/null
installed=1
dpkg-query -L qnl-desktop | sort >"$work/files"
/usr/bin/qnl-desktop --version
/usr/libexec/quenloft/qnl-backend --help >/dev/null
for page in qnl-desktop qnl-backend; do
  man -P cat "$page" 2>/dev/null | grep -q "^NAME" || fail "man $page shows no manual page"
done
for size in 16x16 32x32 48x48 128x128 256x256 512x512 scalable; do
  ls /usr/share/icons/hicolor/"$size"/apps/com.quenloft.app.* >/dev/null || fail "no $size icon"
done

echo "package: the installed window (tests/package)"
mkdir -p "$artifacts"
QNL_PACKAGE_ARTIFACTS="$artifacts" QNL_WINDOW_LOG="$artifacts/application.log" \
  node --test --test-reporter=spec "$root/tests/package/"
echo "package: screenshots in $artifacts"

echo "package: apt-get purge qnl-desktop"
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get purge -y -q qnl-desktop >/dev/null
installed=0
left=()
while read -r file; do
  [ -d "$file" ] && continue  # shared folders such as /usr/bin stay
  [ -e "$file" ] || [ -L "$file" ] && left+=("$file")
done <"$work/files"
for dir in /usr/libexec/quenloft /usr/share/doc/qnl-desktop; do
  [ -e "$dir" ] && left+=("$dir")
done
((${#left[@]} == 0)) || fail "files left after purge: ${left[*]}"
echo "package: purged without a trace"
