# Shared by the scripts: their help, installing missing Debian packages,
# configuring and building.

LV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
LV_JOBS=${LV_JOBS:-$(nproc)}

# lv_help_if_asked "$@": with -h or --help (before any --), prints the calling
# script's header comment and exits; nothing else runs.
lv_help_if_asked() {
	local a
	for a in "$@"; do
		case $a in
		--) return 0 ;;
		-h | --help)
			sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
			exit 0
			;;
		esac
	done
}

# lv_install_deps [LIST...]: installs what is missing of the package lists
# (default scripts/packages.txt; one package a line), saying first what it
# installs; apt's own output is shown only when it fails.
lv_install_deps() {
	local lists=("$@") missing=() pkg list
	[ ${#lists[@]} -gt 0 ] || lists=("$LV_ROOT/scripts/packages.txt")
	for list in "${lists[@]}"; do
		while read -r pkg; do
			pkg=${pkg%%#*}
			pkg=${pkg//[[:space:]]/}
			[ -n "$pkg" ] || continue
			if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
				missing+=("$pkg")
			fi
		done <"$list"
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	local sudo="" log
	[ "$(id -u)" -eq 0 ] || sudo="sudo"
	log=$(mktemp)
	echo "missing Debian packages: ${missing[*]}; updating the package lists"
	if ! $sudo apt-get update -qq >"$log" 2>&1; then
		cat "$log" >&2
		rm -f "$log"
		echo "apt-get update failed" >&2
		return 1
	fi
	local all
	all=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
	echo "installing ${missing[*]} (${all} packages with what they depend on, no recommended ones)"
	if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
		"${missing[@]}" >"$log" 2>&1; then
		cat "$log" >&2
		rm -f "$log"
		echo "apt-get install failed" >&2
		return 1
	fi
	rm -f "$log"
}

# lv_build DIR [cmake options...]
lv_build() {
	local dir=$1
	shift
	cmake -S "$LV_ROOT" -B "$dir" "$@"
	cmake --build "$dir" -j "$LV_JOBS"
}
