#!/usr/bin/env bash
# Builds the SDK package from this checkout as the SDK would (the package's own
# Makefile, run on sdk/'s stand-ins for the SDK's make includes), against our
# platform libraries staged as shared libraries the way the SDK stages the
# platform's, and checks what the package would ship:
#   - exactly the files `cmake --install` lays out, with the same modes and contents;
#   - no stand-in of tools/, no library of ours;
#   - DEPENDS names exactly the library packages of the binary's NEEDED list;
#   - the bus socket option reached the binary.
# usage: package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
src=$1 build=$2 work=$3
fail() {
	echo "FAIL: $*" >&2
	exit 1
}

rm -rf "$work"
mkdir -p "$work"
# make splits paths at blanks, and so would the SDK: the package is built through
# blank-free links to the checkout and the work directory.
links=$(mktemp -d /tmp/lv-package.XXXXXX)
trap 'rm -rf "$links"' EXIT
ln -s "$src" "$links/src"
ln -s "$work" "$links/work"
stage=$work/staging/usr
# under DESTDIR: a build configured for /usr would install its /etc files absolute
DESTDIR=$work/staging cmake --install "$build" --prefix /usr >/dev/null
# The SDK stages the platform libraries as shared objects; the closed LED and
# TIPC libraries are not staged, so the package builds our layers in.
lib=$stage/lib
rm -f "$lib/libled.a" "$lib/libtipc.a"
mkso() { # NAME DEPS...
	local name=$1
	shift
	cc -shared -o "$lib/lib$name.so" -Wl,-soname,"lib$name.so" \
		-Wl,--whole-archive "$lib/lib$name.a" -Wl,--no-whole-archive -L"$lib" "$@"
}
mkso ubox -lnettle
mkso blobmsg_json -lubox -ljson-c
mkso ubus -lubox -lblobmsg_json
mkso uci
rm -f "$lib"/lib{ubox,blobmsg_json,ubus,uci}.a

pkgmake() {
	make -C "$links/src/package/linkvane" LINKVANE_SRC="$links/src" TOPDIR="$links/src/tests/package/sdk" \
		STUB_WORK="$links/work" STUB_STAGING="$links/work/staging" STUB_JOBS="${LV_JOBS:-4}" "$@"
}
info=$(pkgmake -s stub-info)
pkgmake stub-package >"$work/make.log" 2>&1 ||
	{ tail -30 "$work/make.log"; fail "the package did not build (log: $work/make.log)"; }
echo "$info"

ipkg=$work/ipkg
installed=$work/build/linkvane-2.0/ipkg-install
listing() { (cd "$1" && find . -mindepth 1 -printf '%P %y %m\n' | LC_ALL=C sort); }
want="etc d 755
etc/config d 755
etc/config/linkvane f 600
etc/init.d d 755
etc/init.d/linkvane f 755
usr d 755
usr/sbin d 755
usr/sbin/linkvane f 755"
[ "$(listing "$ipkg")" = "$want" ] ||
	fail "the package holds other files than the daemon, its init script and its configuration:
$(listing "$ipkg")"
[ "$(listing "$installed")" = "$(listing "$ipkg")" ] ||
	fail "cmake --install lays out other files than the package installs:
$(diff <(listing "$installed") <(listing "$ipkg"))"
for f in usr/sbin/linkvane etc/init.d/linkvane etc/config/linkvane; do
	cmp -s "$installed/$f" "$ipkg/$f" || fail "$f differs from what cmake --install installs"
done

grep -qx 'CONFFILES=/etc/config/linkvane' <<<"$info" || fail "the configuration is not kept across upgrades"
depends=$(sed -n 's/^DEPENDS=//p' <<<"$info" | tr ' ' '\n' | sed 's/^+//' | LC_ALL=C sort)
needed=$(readelf -d "$ipkg/usr/sbin/linkvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
packages=$(for so in $needed; do
	case $so in
	libubox.so) echo libubox ;;
	libubus.so) echo libubus ;;
	libuci.so) echo libuci ;;
	libblobmsg_json.so) echo libblobmsg-json ;;
	libjson-c.so*) echo libjson-c ;;
	libstdc++.so* | libgcc_s.so*) echo libstdcpp ;;
	libc.so* | libm.so* | ld-*) ;; # the C library is every package's
	*) fail "NEEDED $so has no package here" ;;
	esac
done | LC_ALL=C sort -u)
[ "$depends" = "$packages" ] ||
	fail "DEPENDS ($(echo $depends)) is not what NEEDED asks for ($(echo $packages)); NEEDED: $(echo $needed)"

grep -qa '/var/run/ubus/ubus.sock' "$ipkg/usr/sbin/linkvane" ||
	fail "the daemon does not connect to the package's bus socket /var/run/ubus/ubus.sock"
! grep -qa '/var/run/ubus\.sock' "$ipkg/usr/sbin/linkvane" ||
	fail "the daemon still names the older socket /var/run/ubus.sock"
strip -o "$work/linkvane.stripped" "$ipkg/usr/sbin/linkvane"
echo "package: $(echo $depends); the daemon stripped at -Os: $(stat -c %s "$work/linkvane.stripped") bytes"
