"""Scripted sequences on a fresh lab, with expectations and a report.

Each expectation waits for events (never a fixed sleep) with a limit taken from
the daemon's own timers plus SLACK, and records the latency it measured. An
expectation that needs a piece the build does not have yet (see pieces()) is
recorded as not available instead of run; a scenario none of whose
expectations could run exits with 77 (skipped)."""

import os
import subprocess

import commands
import report
from mesh import LabError

SLACK = 4.0  # seconds on top of every limit: a loaded 2-core machine
ONLINE, OFFLINE, LOST, LOST_OFFLINE = 0, 1, 4, 5

# The daemon's own waits that the limits are built from (seconds).
FAST_POLL = 3.0  # forwarding-statistics trigger, fast mode
SLOW_POLL = 10.0  # ... slow mode; 5 bad polls of the last 8 ask for a check
DNS_QUERY = 9.0  # 3 attempts of 3 s
FAP_CHECKS = 6 * 1.0 + 4.0  # six failed checks in a row, a ping run lasts up to 4 s
LOST_TO_OFFLINE = 8.0
REQUEST_EVERY = 3.0  # a satellite asks for the Internet state every 3 s
BUS_RETRY = 1.0
LINKWATCH = 2.0  # the kernel passes carrier changes on up to 1 s late, per hop (veth, bridge)


def pieces(lab):
    """What this build of the daemon and its stand-ins can do."""
    try:
        syms = subprocess.run(["nm", "-D", "--defined-only", lab.bins.linkvane],
                              capture_output=True, text=True).stdout
    except OSError:
        syms = ""
    names = {line.split()[-1] for line in syms.splitlines() if line.strip()}
    have = set()
    if "net_detector_alloc" in names:
        have.add("net")
    if "fap_detector_alloc" in names:
        have.add("fap")
    if "fwd_stat_trigger_alloc" in names and lab.bins.fwdstat:
        have.add("fwd")
    if "tipc_messenger_alloc" in names and "net_status_timeout_cb" in names:
        have.add("exchange")
    if "sync_messenger_alloc" in names and lab.bins.syncd:
        have.add("syncd")
    return have


class Failed(Exception):
    pass


class Bit:
    """A state's bit set or clear, whatever the others: a satellite follows
    the main AP's Internet state in its OFFLINE bit, FAP.LOST or not."""

    def __init__(self, mask, on):
        self.mask, self.on = mask, on

    def match(self, status):
        return bool(status & self.mask) == self.on

    def __str__(self):
        return "%s bit %s" % ({1: "OFFLINE", 4: "FAP.LOST"}[self.mask], "set" if self.on else
                              "clear")


INET_UP, INET_DOWN = Bit(1, False), Bit(1, True)


class Runner:
    def __init__(self, lab, monitor, check):
        self.lab = lab
        self.m = monitor
        self.check = check
        self.have = pieces(lab)
        self.results = []
        self.ran = 0
        self.step = "start"
        self.t_ref = monitor.t0
        self.ref_what = "lab start"

    # -- actions ---------------------------------------------------------------

    def fault(self, *argv):
        self.step = " ".join(argv)
        commands.apply(self.lab, self.m, list(argv))
        self.t_ref = self.m.last_fault[0]
        self.ref_what = self.step

    def available(self, needs):
        return [n for n in needs if n not in self.have]

    def _record(self, node, expect, limit, rule, measured, ok, note=""):
        self.results.append({"step": self.step, "node": node, "expect": expect,
                             "limit": limit, "rule": rule, "measured": measured,
                             "ok": ok, "note": note, "since": self.ref_what})

    # -- expectations ------------------------------------------------------------

    def expect(self, nodes, status, limit, rule, needs=(), what=None):
        """Every node in nodes reaches the status value (or, for a Bit, has
        that bit set or clear) within limit + SLACK seconds of the last fault."""
        names = [n if isinstance(n, str) else n.name for n in nodes]
        if isinstance(status, Bit):
            want = what or str(status)
            match = status.match
        else:
            want = what or "%s (%d)" % (conn_label(status), status)
            match = lambda v, s=status: v == s  # noqa: E731
        missing = self.available(needs)
        if missing:
            for n in names:
                self._record(n, want, limit, rule, None, None,
                             "not available: needs %s" % ", ".join(missing))
            return False
        self.ran += 1
        deadline = self.t_ref + limit + SLACK
        for n in names:
            got = self.m.wait(lambda m: m.rows[n].status is not None and match(m.rows[n].status),
                              max(0.0, deadline - _now()))
            row = self.m.rows[n]
            if got is None:
                self._record(n, want, limit, rule, None, False,
                             "still %s (%s)" % (row.conn, row.status))
                if self.check:
                    raise Failed("%s: %s not reached within %.1f s" % (n, want, limit + SLACK))
                continue
            t = row.last_change if row.last_change and row.last_change >= self.t_ref else self.t_ref
            self._record(n, want, limit, rule, t - self.t_ref, True)
        return True

    def never(self, node, bad, until, count, limit, rule, needs=()):
        """node never takes a status in bad until count events match `until`
        (the later positive event that ends the watch)."""
        missing = self.available(needs)
        want = "never %s" % "/".join(conn_label(b) for b in bad)
        if missing:
            self._record(node, want, limit, rule, None, None,
                         "not available: needs %s" % ", ".join(missing))
            return False
        self.ran += 1
        start = self.m.mark()
        seen = 0
        idx = start
        end = _now() + limit + SLACK
        while seen < count:
            ev = self.m.wait_event(lambda e: until(e) or (e["node"] == node and
                                   e["kind"] in ("change", "state") and e["status"] in bad),
                                   max(0.0, end - _now()), idx)
            if ev is None:
                self._record(node, want, limit, rule, None, False,
                             "only %d of %d closing events" % (seen, count))
                if self.check:
                    raise Failed("%s: the closing events did not come" % node)
                return True
            idx = self.m.events.index(ev, idx) + 1
            if ev["node"] == node and ev["kind"] in ("change", "state") and ev["status"] in bad:
                self._record(node, want, limit, rule, ev["t"] - self.t_ref, False,
                             "became %s" % conn_label(ev["status"]))
                if self.check:
                    raise Failed("%s became %s" % (node, conn_label(ev["status"])))
                return True
            seen += 1
        self._record(node, want, limit, rule, _now() - self.t_ref, True,
                     "%d closing events seen" % count)
        return True


def _now():
    import time
    return time.monotonic()


def conn_label(status):
    return {0: "ONLINE", 1: "OFFLINE", 4: "FAP.LOST", 5: "FAP.LOST+OFFLINE",
            7: "FAP.LOST (start)"}.get(status, str(status))


# -- the scenarios ----------------------------------------------------------------

def follow(r, nodes, up, limit, rule, needs=("net", "exchange")):
    """Satellites following the main AP: ONLINE/OFFLINE where the main-AP
    detector is built, else (FAP.LOST throughout) their OFFLINE bit."""
    if not nodes:
        return
    # measured from the main AP's own change, when it came after the fault
    saved = r.t_ref, r.ref_what
    fap_t = r.m.rows["fap"].last_change
    if fap_t and fap_t >= r.t_ref and r.m.rows["fap"].status in (ONLINE, OFFLINE):
        r.t_ref, r.ref_what = fap_t, "main AP's change"
    try:
        if "fap" in r.have:
            r.expect(nodes, ONLINE if up else OFFLINE, limit, rule, needs=needs)
        else:
            r.expect(nodes, INET_UP if up else INET_DOWN, limit,
                     rule + " (no main-AP detector in this build: OFFLINE bit only)",
                     needs=needs)
    finally:
        r.t_ref, r.ref_what = saved


def all_online(r, satellites=True):
    """The cold start every scenario begins with."""
    r.step = "cold start"
    r.expect([r.lab.fap], ONLINE, FAST_POLL + DNS_QUERY, "detection at start; fast poll 3 s",
             needs=["net"])
    if satellites:
        follow(r, r.lab.nodes[1:], True, FAP_CHECKS + REQUEST_EVERY,
               "main AP found (1 s checks), Internet state requested at once, or"
               " sent 5 s after the satellite joins the device list")


def sc_cold_start(r):
    if "net" not in r.have:
        r.expect([r.lab.fap], OFFLINE, 1.0, "role applied at start: FAP.LOST -> OFFLINE")
    all_online(r)


def sc_wan_outage(r):
    all_online(r)
    sats = r.lab.nodes[1:]
    r.fault("wan", "down")
    r.expect([r.lab.fap], OFFLINE, LINKWATCH, "br-wan down: link event, OFFLINE at once",
             needs=["net"])
    follow(r, sats, False, 1.0, "state sent to the mesh at once (0 ms timer)")
    r.fault("wan", "up")
    r.expect([r.lab.fap], ONLINE, LINKWATCH + DNS_QUERY, "br-wan up: detection at once",
             needs=["net"])
    follow(r, sats, True, 1.0, "state sent to the mesh at once")


def sc_upstream_dead(r):
    all_online(r)
    r.fault("upstream", "dead")
    r.expect([r.lab.fap], OFFLINE, 6 * SLOW_POLL + DNS_QUERY,
             "slow polls every 10 s: 5 bad of the last 8 ask for a check (50 s after a success,"
             " one poll of phase); the probe times out (3 x 3 s)",
             needs=["net", "fwd"])
    follow(r, r.lab.nodes[1:], False, 1.0, "state sent to the mesh at once",
           needs=["net", "fwd", "exchange"])
    r.fault("upstream", "alive")
    r.expect([r.lab.fap], ONLINE, FAST_POLL + DNS_QUERY, "fast polls every 3 s check",
             needs=["net", "fwd"])
    follow(r, r.lab.nodes[1:], True, 1.0, "state sent to the mesh at once",
           needs=["net", "fwd", "exchange"])


def sc_backhaul(r):
    all_online(r)
    sat = r.lab.nodes[1].name
    r.fault("backhaul", sat, "down")
    r.expect([sat], LOST, FAP_CHECKS, "six failed 1 s checks in a row (pings wait 4 s)",
             needs=["fap"], what="FAP.LOST (4)")
    r.t_ref = r.m.rows[sat].last_change or r.t_ref
    r.ref_what = "%s FAP.LOST" % sat
    r.expect([sat], LOST_OFFLINE, LOST_TO_OFFLINE, "main AP lost for 8 s: OFFLINE added",
             needs=["fap"], what="FAP.LOST+OFFLINE (5)")
    if len(r.lab.nodes) > 2:
        r.expect([r.lab.nodes[2]], ONLINE, 0.0, "the other satellite is not affected",
                 needs=["net", "fap", "exchange"])
    r.fault("backhaul", sat, "up")
    r.expect([sat], ONLINE, 1.0 + REQUEST_EVERY, "first good check, state requested at once",
             needs=["net", "fap", "exchange"])


def sc_fap_restart_wan_down(r):
    all_online(r)
    r.fault("wan", "down")
    r.expect([r.lab.fap], OFFLINE, LINKWATCH, "br-wan down: OFFLINE at once", needs=["net"])
    r.fault("restart", "fap")
    r.expect([r.lab.fap], OFFLINE, 1.0, "restarted without WAN: OFFLINE from the role")
    follow(r, r.lab.nodes[1:], False, FAP_CHECKS + REQUEST_EVERY,
           "satellites ask the restarted main AP and get OFFLINE")
    r.fault("wan", "up")
    r.expect([r.lab.fap], ONLINE, LINKWATCH + DNS_QUERY, "br-wan up: detection at once",
             needs=["net"])
    follow(r, r.lab.nodes[1:], True, 1.0, "state sent to the mesh at once")


def _same_after(r, actions, node, rule):
    before = r.m.rows[node.name].status
    mark = r.m.mark()
    for action in actions:
        r.fault(action, node.name)
    action = " + ".join(actions)
    r.ran += 1
    # the daemon's object must come back (a fresh "lv get" answer) ...
    ev = r.m.wait_event(lambda e: e["node"] == node.name and e["kind"] == "state",
                        BUS_RETRY + 5 + SLACK, mark)
    if ev is None:
        r._record(node.name, "lv object back", BUS_RETRY, rule, None, False, "did not come back")
        if r.check:
            raise Failed("%s: lv did not come back after %s" % (node.name, action))
        return
    r._record(node.name, "lv object back", BUS_RETRY, rule, ev["t"] - r.t_ref, True)
    # ... and the node settles where it was
    r.expect([node], before, BUS_RETRY + FAP_CHECKS + REQUEST_EVERY,
             "back in the state it had (%s)" % conn_label(before))


def sc_bus_restart(r):
    all_online(r)
    r.step = "settle"
    for node in r.lab.nodes[:2]:
        _same_after(r, ["bus-restart"], node, "reconnect within 1 s (50 ms, doubling)")


def sc_daemon_restart(r):
    all_online(r)
    for node in r.lab.nodes[:2]:
        _same_after(r, ["kill", "start"], node, "a fresh start re-reads files and detects")


def sc_dns_spoof(r):
    all_online(r, satellites=False)
    r.fault("dns", "spoof")
    r.fault("wan", "down")
    r.expect([r.lab.fap], OFFLINE, LINKWATCH, "br-wan down: OFFLINE at once", needs=["net"])
    r.fault("wan", "up")
    r.never("fap", (ONLINE,), lambda e: e["node"] == "inet" and e["kind"] == "log" and
            e["text"].startswith("spoofed"), 3, DNS_QUERY,
            "forged replies from another address are dropped (3 attempts flooded)",
            needs=["net"])
    r.expect([r.lab.fap], OFFLINE, DNS_QUERY, "the probe times out: still OFFLINE",
             needs=["net"])
    r.fault("dns", "normal")
    r.expect([r.lab.fap], ONLINE, DNS_QUERY + FAST_POLL, "the real server answers again; fast"
             " polls check every 3 s", needs=["net", "fwd"])


def sc_dns_faults(r):
    all_online(r, satellites=False)
    for mode in ("private", "sinkhole", "servfail"):
        r.fault("dns", mode)
        r.fault("check", "fap")
        r.expect([r.lab.fap], OFFLINE, DNS_QUERY, "no public address in the answer",
                 needs=["net"])
        r.fault("dns", "normal")
        r.fault("check", "fap")
        r.expect([r.lab.fap], ONLINE, DNS_QUERY, "public addresses again", needs=["net"])


def sc_no_tipc(r):
    all_online(r)
    sat = r.lab.nodes[-1].name
    r.fault("wan", "down")
    r.expect([r.lab.fap], OFFLINE, LINKWATCH, "br-wan down: OFFLINE at once", needs=["net"])
    follow(r, [sat], False, 1.0,
           "state sent through the sync daemon to the node without TIPC",
           needs=["net", "exchange", "syncd"])
    r.fault("wan", "up")
    r.expect([r.lab.fap], ONLINE, LINKWATCH + DNS_QUERY, "br-wan up: detection at once",
             needs=["net"])
    follow(r, [sat], True, 1.0, "and back",
           needs=["net", "exchange", "syncd"])


def sc_tipc_off(r):
    all_online(r)
    sat = r.lab.nodes[-1]
    r.fault("tipc", sat.name, "off")
    r.expect([sat], ONLINE, FAP_CHECKS + REQUEST_EVERY,
             "the restarted daemon finds its main AP and asks through the sync daemon",
             needs=["net", "fap", "exchange", "syncd"])
    r.fault("wan", "down")
    r.expect([r.lab.fap], OFFLINE, LINKWATCH, "br-wan down: OFFLINE at once", needs=["net"])
    follow(r, [sat], False, 1.0, "state sent through the sync daemon",
           needs=["net", "exchange", "syncd"])
    r.fault("tipc", sat.name, "on")
    follow(r, [sat], False, FAP_CHECKS + REQUEST_EVERY, "back on TIPC, still OFFLINE",
           needs=["net", "exchange"])
    r.fault("wan", "up")
    r.expect([r.lab.fap], ONLINE, LINKWATCH + DNS_QUERY, "br-wan up: detection at once",
             needs=["net"])
    follow(r, [sat], True, 1.0, "state sent to the mesh at once")


class Scenario:
    def __init__(self, fn, doc, no_tipc=()):
        self.fn = fn
        self.doc = doc
        self.no_tipc = no_tipc


SCENARIOS = {
    "cold-start": Scenario(sc_cold_start, "the mesh comes up and reaches ONLINE everywhere"),
    "wan-outage": Scenario(sc_wan_outage, "the WAN cable is cut and plugged in again"),
    "upstream-dead": Scenario(sc_upstream_dead, "WAN link up, DNS silent (nftables), and back"),
    "backhaul": Scenario(sc_backhaul, "a satellite loses and regains its main AP"),
    "fap-restart-wan-down": Scenario(sc_fap_restart_wan_down,
                                     "the main AP's daemon restarts while its WAN is down"),
    "bus-restart": Scenario(sc_bus_restart, "the bus daemon restarts on a main AP and a satellite"),
    "daemon-restart": Scenario(sc_daemon_restart, "linkvane is killed and started again"),
    "dns-spoof": Scenario(sc_dns_spoof, "real DNS silent, forged replies flood in from elsewhere"),
    "dns-faults": Scenario(sc_dns_faults, "DNS answers private addresses, 0.0.0.0, SERVFAIL"),
    "no-tipc": Scenario(sc_no_tipc, "one satellite without TIPC follows through the sync daemon",
                        no_tipc=("last",)),
    "tipc-off": Scenario(sc_tipc_off, "a satellite's TIPC is switched off and on while it runs"),
}


def run(sc, lab, monitor, report_dir, args):
    r = Runner(lab, monitor, args.check)
    failure = None
    try:
        sc.fn(r)
    except Failed as ex:
        failure = str(ex)
    except LabError as ex:
        failure = "lab: %s" % ex
    path = report.write(report_dir, lab, monitor, r.results, failure, sorted(r.have))
    bad = [x for x in r.results if x["ok"] is False]
    print("scenario %s: %d expectation(s) met, %d not met, %d not available; report: %s" % (
        args.name, sum(1 for x in r.results if x["ok"]), len(bad),
        sum(1 for x in r.results if x["ok"] is None), path))
    if failure or bad:
        # what a test log needs to tell why
        print(open(os.path.join(path, "latency.md")).read())
        print("last events:")
        print("".join(open(os.path.join(path, "events.txt")).readlines()[-40:]))
    if failure:
        print("scenario %s FAILED: %s" % (args.name, failure))
        return 1
    if bad:
        return 1 if args.check else 0
    return 77 if r.ran == 0 else 0
