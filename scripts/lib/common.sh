# Shared by the scripts: install missing Debian packages, configure and build.

LV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LV_JOBS=${LV_JOBS:-$(nproc)}

lv_install_deps() {
	local missing=()
	while read -r pkg; do
		pkg=${pkg%%#*}
		pkg=${pkg//[[:space:]]/}
		[ -n "$pkg" ] || continue
		if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
			missing+=("$pkg")
		fi
	done <"$LV_ROOT/scripts/packages.txt"
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "installing: ${missing[*]}"
	local sudo=""
	[ "$(id -u)" -eq 0 ] || sudo="sudo"
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# lv_build DIR [cmake options...]
lv_build() {
	local dir=$1
	shift
	cmake -S "$LV_ROOT" -B "$dir" "$@"
	cmake --build "$dir" -j "$LV_JOBS"
}
