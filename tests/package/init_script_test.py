"""The init script under busybox ash, as the platform runs it: its syntax, and
the instance description start_service gives for a table of configurations
(the platform's shell functions replaced by recorders).

    init_script_test.py INIT_SCRIPT DEFAULT_CONFIG RECORDER WORK_DIR"""

import os
import subprocess
import sys

BUSYBOX = "busybox"
TAIL = [
    "procd_set_param [respawn] [3600] [5] [5]",
    "procd_set_param [term_timeout] [5]",
    "procd_set_param [stdout] [1]",
    "procd_set_param [stderr] [1]",
    "procd_set_param [file] [/etc/config/linkvane]",
    "procd_close_instance",
]


def started(*args):
    """The records of one instance running linkvane with these arguments."""
    command = "procd_set_param [command] [/usr/sbin/linkvane]"
    command += "".join(f" [{a}]" for a in args)
    return ["config_load [linkvane]", "procd_open_instance", command] + TAIL + ["rc 0"]


def refused(message):
    return [
        "config_load [linkvane]",
        f"logger [-t] [linkvane] [-p] [daemon.err] [{message}; not started]",
        "rc 1",
    ]


def main_section(*options):
    return "config linkvane 'main'\n" + "".join(f"\toption {o}\n" for o in options)


# (name, configuration text or None for no file, expected records)
DEFAULT = object()
CASES = [
    ("shipped default", DEFAULT, started("-l", "w")),
    ("no configuration file", None, started("-l", "w")),
    ("debug level", main_section("log_level 'd'"), started("-l", "d")),
    ("level as a word", main_section("log_level 'error'"), started("-l", "e")),
    ("disabled", main_section("enabled '0'", "log_level 'd'"), ["config_load [linkvane]", "rc 0"]),
    ("enabled as a word", main_section("enabled 'yes'"), started("-l", "w")),
    ("disabled as a word", main_section("enabled 'off'"), ["config_load [linkvane]", "rc 0"]),
    ("-b and -p set", main_section("log_level 'i'", "b_value '2.5'", "p_value '7'"),
     started("-l", "i", "-b", "2.5", "-p", "7")),
    ("-b 0 and the largest -p", main_section("b_value '0'", "p_value '2147483647'"),
     started("-l", "w", "-b", "0", "-p", "2147483647")),
    ("another section's options", "config linkvane 'other'\n\toption log_level 'd'\n",
     started("-l", "w")),
    ("garbage level", main_section("log_level 'loud'"),
     refused("option log_level 'loud' is not one of d, i, n, w, e")),
    ("empty level", main_section("log_level ''"),
     refused("option log_level '' is not one of d, i, n, w, e")),
    ("garbage enabled", main_section("enabled 'maybe'"),
     refused("option enabled 'maybe' is not 0 or 1")),
    ("negative -b", main_section("b_value '-1'"),
     refused("option b_value '-1' is not a decimal number 0 or above")),
    ("-b not a number", main_section("b_value '1e3'"),
     refused("option b_value '1e3' is not a decimal number 0 or above")),
    ("-b with a shell word", main_section("b_value '1; reboot'"),
     refused("option b_value '1; reboot' is not a decimal number 0 or above")),
    ("-p zero", main_section("p_value '0'"),
     refused("option p_value '0' is not a whole number from 1 to 2147483647")),
    ("-p above 32 bits", main_section("p_value '2147483648'"),
     refused("option p_value '2147483648' is not a whole number from 1 to 2147483647")),
    ("-p far too long", main_section("p_value '99999999999999999999'"),
     refused("option p_value '99999999999999999999' is not a whole number from 1 to 2147483647")),
    ("-p in hexadecimal", main_section("p_value '0x10'"),
     refused("option p_value '0x10' is not a whole number from 1 to 2147483647")),
]


def ash(script, *args, env=None):
    return subprocess.run([BUSYBOX, "ash", "-c", script, "ash", *args],
                          capture_output=True, text=True, env=env, timeout=30)


def records(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def main():
    init, default_config, recorder, work = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(work, exist_ok=True)
    failures = []

    for path in (init, recorder):
        r = ash('busybox ash -n "$1"', path)
        if r.returncode != 0:
            failures.append(f"{path}: not valid busybox ash: {r.stderr}")
    with open(init, encoding="utf-8") as f:
        if f.readline().rstrip("\n") != "#!/bin/sh /etc/rc.common":
            failures.append("the first line does not name /etc/rc.common")

    run = '. "$1"; . "$2"; start_service; echo "rc $?" >>"$REC"'
    for name, config, want in CASES:
        rec = os.path.join(work, "rec")
        conf = os.path.join(work, "linkvane")
        for p in (rec, conf):
            if os.path.exists(p):
                os.remove(p)
        if config is DEFAULT:
            conf = default_config
        elif config is not None:
            with open(conf, "w", encoding="utf-8") as f:
                f.write(config)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "REC": rec, "CONF": conf}
        r = ash(run, recorder, init, env=env)
        got = records(rec) if os.path.exists(rec) else []
        if got != want:
            failures.append(f"{name}: recorded\n  " + "\n  ".join(got) +
                            "\nwanted\n  " + "\n  ".join(want) + f"\nstderr: {r.stderr}")
        elif want[-1] == "rc 1" and want[-2].split("[daemon.err] [")[1][:-1] not in r.stderr:
            failures.append(f"{name}: the refusal is not on standard error: {r.stderr!r}")

    # the order at boot, the supervised style and the reload on a change of the configuration
    rec = os.path.join(work, "rec")
    if os.path.exists(rec):
        os.remove(rec)
    r = ash('. "$1"; . "$2"; echo "START=$START STOP=$STOP USE_PROCD=$USE_PROCD" >>"$REC";'
            'service_triggers', recorder, init, env={"PATH": os.environ["PATH"], "REC": rec})
    want = ["START=60 STOP=10 USE_PROCD=1", "procd_add_reload_trigger [linkvane]"]
    got = records(rec) if os.path.exists(rec) else []
    if got != want:
        failures.append(f"boot order and triggers: {got} {r.stderr}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(CASES)} configurations, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
