#!/usr/bin/env bash
# Builds the Debian package of r7-office from a build directory that is
# already built: stages `cmake --install` under a scratch root (prefix /usr),
# adds the control data and maintainer scripts and packs it with dpkg-deb.
# Needs no network and rebuilds nothing. Prints the path of the package.
# Usage: make-deb.sh <build dir> [output dir, default the build dir]
set -euo pipefail
BUILD=$(realpath "$1")
OUT=$(realpath -m "${2:-$BUILD}")
SRC=$(cd "$(dirname "$0")/.." && pwd)
PKG=$SRC/packaging/debian

[ -x "$BUILD/r7-office" ] && [ -f "$BUILD/r7-office.1.gz" ] && [ -f "$BUILD/r7-office.version" ] ||
  { echo "make-deb.sh: $BUILD is not built (run make build)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/r7-deb.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# dpkg-shlibdeps looks for the package under debian/<name> of its directory.
STAGE=$WORK/debian/r7-office
mkdir -p "$STAGE/DEBIAN"
DESTDIR=$STAGE cmake --install "$BUILD" --prefix /usr > /dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$STAGE/usr/bin/r7-office"
install -m 0644 "$PKG/copyright" "$STAGE/usr/share/doc/r7-office/copyright"

VERSION=$(cat "$BUILD/r7-office.version")
ARCH=$(dpkg --print-architecture)
# The runtime libraries: computed from the program's ELF needs where
# dpkg-shlibdeps (dpkg-dev) is present, else the list it computes on Debian 12.
if command -v dpkg-shlibdeps > /dev/null; then
  printf 'Source: r7-office\n\nPackage: r7-office\nArchitecture: any\n' > "$WORK/debian/control"
  LIBS=$(cd "$WORK" && dpkg-shlibdeps -O debian/r7-office/usr/bin/r7-office | sed -n 's/^shlibs:Depends=//p')
else
  LIBS="libboost-json1.81.0, libc6, libcurl4, libexpat1, libfmt9, libgcc-s1, libinih1, librabbitmq4,"
  LIBS+=" libstdc++6, libtomlplusplus3, libyaml-cpp0.7, libzip4, zlib1g"
fi
# passwd: useradd and groupadd in the maintainer scripts.
DEPENDS="$LIBS, passwd"

sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$ARCH/" -e "s/@DEPENDS@/$DEPENDS/" \
    -e "s/@INSTALLED_SIZE@/$(du -sk "$STAGE" | cut -f1)/" "$PKG/control.in" > "$STAGE/DEBIAN/control"
# Every file under /etc is the operator's to change: dpkg keeps their edits.
(cd "$STAGE" && find etc -type f | sed 's|^|/|' | sort) > "$STAGE/DEBIAN/conffiles"
install -m 0755 "$PKG/postinst" "$PKG/prerm" "$PKG/postrm" "$STAGE/DEBIAN/"

mkdir -p "$OUT"
DEB=$OUT/r7-office_${VERSION}_${ARCH}.deb
dpkg-deb --root-owner-group --build "$STAGE" "$DEB" > /dev/null
echo "$DEB"
