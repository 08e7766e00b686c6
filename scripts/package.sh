#!/usr/bin/env bash
# Builds the Debian packages skpush and skpush-window the way Debian builds them
# (dpkg-buildpackage -us -uc -b, from debian/), in a copy of this tree under build/deb/, and
# checks them with lintian. The packages end up in build/deb/. Installs the build's own
# dependencies (debian/control's Build-Depends) when any is missing (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(skpush VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
packaged=$(dpkg-parsechangelog -S Version)
if [ "$version" != "$packaged" ]; then
  echo "CMakeLists.txt says version $version, debian/changelog $packaged: add a changelog entry" >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
if ! command -v lintian >/dev/null || ! command -v dh >/dev/null || ! dpkg-checkbuilddeps 2>/dev/null; then
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends dpkg-dev debhelper lintian
  DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q --no-install-recommends ./
fi

# The source tree without the builds: dpkg-buildpackage writes the packages beside it.
out=build/deb
src=$out/skpush-$version
rm -rf "$out"
mkdir -p "$src"
tar -c --exclude=./build --exclude='./build-*' --exclude=./.git . | tar -x -C "$src"
# The tests are not part of the package build (debian/rules), so neither is their time.
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)
rm -rf "$src"
lintian --fail-on error "$out"/skpush_"$version"_*.changes
ls -l "$out"/*.deb
