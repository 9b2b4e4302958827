# Recorders for the platform's shell functions an init script calls: every
# call is one line in $REC, its arguments in brackets. config_get reads the
# options of a uci-syntax file, $CONF, as the platform's config_load would
# give them; a missing file or option gives the default.

lv_record() {
	local line="$1"
	shift
	for a in "$@"; do
		line="$line [$a]"
	done
	echo "$line" >>"$REC"
}

config_load() { lv_record config_load "$@"; }
procd_open_instance() { lv_record procd_open_instance "$@"; }
procd_set_param() { lv_record procd_set_param "$@"; }
procd_close_instance() { lv_record procd_close_instance "$@"; }
procd_add_reload_trigger() { lv_record procd_add_reload_trigger "$@"; }
logger() { lv_record logger "$@"; }

config_get() { # VAR SECTION OPTION [DEFAULT]
	local found
	found=$([ -f "$CONF" ] && awk -v sec="$2" -v opt="$3" '
		function unquote(s) { gsub(/^[ \t]*["'\'']|["'\''][ \t]*$/, "", s); return s }
		$1 == "config" { section = unquote($3); next }
		$1 == "option" && section == sec && $2 == opt {
			v = $0
			sub(/^[ \t]*option[ \t]+[^ \t]+[ \t]*/, "", v)
			print "=" unquote(v)
			exit
		}' "$CONF")
	if [ -n "$found" ]; then
		eval "$1=\${found#=}"
	else
		eval "$1=\$4"
	fi
}
