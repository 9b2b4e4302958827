"""The model of what each lab node must show, and the checker that holds a
run against it."""

import unittest

from lablib.oracle import (COLD_START, LOST, LOST_OFFLINE, OFFLINE, ONLINE, SLACK, Checker,
                           World, expected)

BOTH = {ONLINE, OFFLINE}


class ExpectedTable(unittest.TestCase):
    # faults in force -> (main AP, sat1, sat2); None: shows nothing
    ROWS = [
        ([], ({ONLINE}, {ONLINE}, {ONLINE})),
        ([["wan", "down"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["wan", "down"], ["wan", "up"]], ({ONLINE}, {ONLINE}, {ONLINE})),
        ([["upstream", "dead"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["dns", "private"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["dns", "sinkhole"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["dns", "servfail"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["dns", "spoof"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["delay", "wan", "300", "100"]], ({ONLINE}, {ONLINE}, {ONLINE})),
        ([["backhaul", "sat1", "down"]], ({ONLINE}, {LOST_OFFLINE}, {ONLINE})),
        ([["backhaul", "sat1", "down"], ["wan", "down"]],
         ({OFFLINE}, {LOST_OFFLINE}, {OFFLINE})),
        ([["wifi", "sat1", "add"], ["wifi", "sat1", "del"]], ({ONLINE}, {ONLINE}, {ONLINE})),
        # nothing tells a satellite the state of a main AP whose daemon is gone
        ([["kill", "fap"], ["wan", "down"]], (None, BOTH, BOTH)),
        ([["kill", "fap", "ubusd"]], (None, BOTH, BOTH)),
        ([["kill", "fap"], ["wan", "down"], ["start", "fap"]], ({OFFLINE}, {OFFLINE}, {OFFLINE})),
        ([["kill", "sat1"]], ({ONLINE}, None, {ONLINE})),
        ([["kill", "sat2", "ubusd"], ["backhaul", "sat2", "down"]], ({ONLINE}, {ONLINE}, None)),
        # without TIPC on one side the state goes through both sync daemons
        ([["tipc", "sat1", "off"]], ({ONLINE}, {ONLINE}, {ONLINE})),
        ([["tipc", "sat1", "off"], ["kill", "fap", "syncd"]], ({ONLINE}, BOTH, {ONLINE})),
        ([["tipc", "fap", "off"], ["kill", "sat2", "syncd"], ["dns", "sinkhole"]],
         ({OFFLINE}, {OFFLINE}, BOTH)),
        ([["kill", "sat1", "syncd"]], ({ONLINE}, {ONLINE}, {ONLINE})),
    ]

    def test_table(self):
        for faults, want in self.ROWS:
            w = World.fresh(2)
            for f in faults:
                self.assertTrue(w.apply(f), f)
            got = expected(w)
            shown = tuple(None if got[n] is None else set(got[n].states)
                          for n in ("fap", "sat1", "sat2"))
            self.assertEqual(shown, want, faults)

    def test_led_and_file_follow_the_role(self):
        # (faults, node, LEDs, is_online texts)
        rows = [([], "fap", {0}, {"0"}),
                ([["wan", "down"]], "fap", {1}, {"1"}),
                ([], "sat1", {2}, {"0"}),
                # a satellite that reaches its main AP counts as connected in its file
                ([["wan", "down"]], "sat1", {2}, {"0"}),
                ([["backhaul", "sat1", "down"]], "sat1", {2}, {"1"}),
                ([["kill", "fap"]], "sat1", {2}, {"0"})]
        for faults, node, leds, files in rows:
            w = World.fresh(1)
            for f in faults:
                w.apply(f)
            e = expected(w)[node]
            self.assertEqual((set(e.leds), set(e.files)), (leds, files), (faults, node))

    def test_faults_that_change_nothing_are_refused(self):
        w = World.fresh(1)
        for f in (["wan", "up"], ["start", "fap"], ["backhaul", "fap", "down"],
                  ["backhaul", "sat1", "up"], ["tipc", "sat1", "on"], ["dns", "normal"],
                  ["delay", "off"], ["wifi", "sat1", "del"]):
            self.assertFalse(w.apply(f), f)
        self.assertTrue(w.apply(["kill", "fap"]))
        self.assertFalse(w.apply(["kill", "fap"]))
        self.assertFalse(w.apply(["check", "fap"]))


def settled_mesh(satellites=2):
    """A checker whose nodes all show ONLINE at t=0, past the cold start."""
    c = Checker(World.fresh(satellites), -COLD_START - SLACK)
    for n in c.tracks:
        c.shown(-1.0, n, ONLINE)
        c.led(-1.0, n, 0 if n == "fap" else 2)
        c.file(-1.0, n, "0")
    c.tick(0.0)
    return c


def set_node(c, t, node, status):
    """What a sound daemon writes beside a change."""
    c.shown(t, node, status)
    c.led(t, node, 2 if node != "fap" or status & LOST else status & OFFLINE)
    c.file(t, node, str(status & OFFLINE if node == "fap" else (status & LOST) >> 2))


def kinds(c):
    return sorted((v.node, v.kind) for v in c.violations)


class EightSecondRule(unittest.TestCase):
    # when sat1 shows FAP.LOST and then FAP.LOST+OFFLINE after its backhaul
    # is cut at 0 (None: never) -> what the checker finds
    ROWS = [(7.0, 15.0, []),
            (7.0, 15.0 + 1.5, []),
            (7.0, 12.0, [("sat1", "8s-rule")]),
            (7.0, None, [("sat1", "8s-rule"), ("sat1", "state")])]

    def test_rule(self):
        for lost, offline, want in self.ROWS:
            c = settled_mesh()
            c.fault(0.0, ["backhaul", "sat1", "down"])
            set_node(c, lost, "sat1", LOST)
            if offline is not None:
                set_node(c, offline, "sat1", LOST_OFFLINE)
            c.tick(60.0)
            self.assertEqual(kinds(c), want, (lost, offline))

    def test_an_offline_main_ap_goes_straight_to_the_last_value(self):
        c = settled_mesh()
        c.fault(0.0, ["wan", "down"])
        for n in c.tracks:
            set_node(c, 1.0, n, OFFLINE)
        c.fault(10.0, ["backhaul", "sat1", "down"])
        set_node(c, 17.0, "sat1", LOST_OFFLINE)
        c.tick(60.0)
        self.assertEqual(kinds(c), [])

    def test_a_daemon_started_without_its_main_ap_keeps_its_start_value(self):
        # 7 (FAP.LOST, OFFLINE, not yet changed) says what 5 says
        c = settled_mesh()
        c.fault(0.0, ["backhaul", "sat1", "down"])
        set_node(c, 7.0, "sat1", LOST)
        set_node(c, 15.0, "sat1", LOST_OFFLINE)
        c.fault(20.0, ["restart", "sat1"])
        set_node(c, 20.5, "sat1", 7)
        c.tick(120.0)
        self.assertEqual(kinds(c), [])

    def test_rule_does_not_apply_when_the_backhaul_returns(self):
        c = settled_mesh()
        c.fault(0.0, ["backhaul", "sat1", "down"])
        set_node(c, 7.0, "sat1", LOST)
        c.fault(9.0, ["backhaul", "sat1", "up"])
        set_node(c, 11.0, "sat1", ONLINE)
        c.tick(60.0)
        self.assertEqual(kinds(c), [])


class RestartedMainAP(unittest.TestCase):
    """All ONLINE, the main AP's daemon killed, WAN down, daemon started."""

    def run_case(self, sats_follow_at):
        c = settled_mesh()
        c.fault(10.0, ["kill", "fap"])
        c.shown(10.0, "fap", None)
        c.fault(12.0, ["wan", "down"])
        c.fault(20.0, ["start", "fap"])
        set_node(c, 21.0, "fap", OFFLINE)
        if sats_follow_at is not None:
            for s in ("sat1", "sat2"):
                set_node(c, sats_follow_at, s, OFFLINE)
        c.tick(120.0)
        return c

    def test_satellites_that_follow_are_no_violation(self):
        c = self.run_case(23.0)
        self.assertEqual(kinds(c), [])
        # ONLINE from the restart (the first moment the model knows) to 23 s
        self.assertAlmostEqual(c.lying_time("sat1"), 3.0)
        self.assertEqual(c.lying_time("fap"), 0.0)

    def test_satellites_left_online_are_found_and_timed(self):
        c = self.run_case(None)
        self.assertEqual(kinds(c), [("sat1", "state"), ("sat2", "state")])
        v = c.violations[0]
        self.assertEqual((v.expected, v.shown, v.since), ("OFFLINE", "ONLINE", "start fap"))
        self.assertLess(v.t, 20.0 + 30.0)
        self.assertAlmostEqual(c.lying_time("sat1"), 100.0)
        self.assertAlmostEqual(v.duration(c.now), 120.0 - v.t)

    def test_no_expectation_while_the_daemon_is_away(self):
        c = settled_mesh()
        c.fault(10.0, ["kill", "fap"])
        c.shown(10.0, "fap", None)
        c.fault(12.0, ["wan", "down"])
        c.tick(300.0)
        self.assertEqual(kinds(c), [])


class Bounds(unittest.TestCase):
    def test_a_slow_finding_is_a_lie_within_the_bound(self):
        c = settled_mesh(0)
        c.fault(0.0, ["dns", "sinkhole"])
        set_node(c, 50.0, "fap", OFFLINE)
        c.tick(100.0)
        self.assertEqual(kinds(c), [])
        self.assertAlmostEqual(c.lying_time("fap"), 50.0)

    def test_a_late_change_is_a_violation_that_ends(self):
        c = settled_mesh(0)
        c.fault(0.0, ["wan", "down"])
        set_node(c, 30.0, "fap", OFFLINE)
        c.tick(40.0)
        self.assertEqual(kinds(c), [("fap", "file"), ("fap", "led"), ("fap", "state")])
        for v in c.violations:
            self.assertEqual(v.until, 30.0)

    def test_a_restarted_satellite_may_follow_a_main_ap_still_on_its_way(self):
        c = settled_mesh(1)
        c.fault(0.0, ["upstream", "dead"])  # found by the idle polls, up to a minute
        c.fault(5.0, ["kill", "sat1"])
        c.shown(5.0, "sat1", None)
        c.fault(20.0, ["start", "sat1"])
        set_node(c, 21.0, "sat1", ONLINE)  # what the main AP still says
        set_node(c, 50.0, "fap", OFFLINE)
        set_node(c, 50.5, "sat1", OFFLINE)
        c.tick(120.0)
        self.assertEqual(kinds(c), [])

    def test_the_led_must_follow_the_state(self):
        c = settled_mesh(0)
        c.fault(0.0, ["wan", "down"])
        c.shown(1.0, "fap", OFFLINE)
        c.file(1.0, "fap", "1")
        c.tick(30.0)
        self.assertEqual(kinds(c), [("fap", "led")])

    def test_a_second_wifi_interface_moves_nothing(self):
        c = settled_mesh(1)
        c.fault(0.0, ["backhaul", "sat1", "down"])
        set_node(c, 7.0, "sat1", LOST)
        set_node(c, 15.0, "sat1", LOST_OFFLINE)
        c.fault(30.0, ["wifi", "sat1", "add"])
        c.fault(40.0, ["wifi", "sat1", "del"])
        set_node(c, 40.5, "sat1", ONLINE)  # a rate read from a vanished interface
        c.tick(41.0)
        self.assertEqual(kinds(c), [("sat1", "file"), ("sat1", "state")])
        # lying counts from the cut (0 to 7 s, within the bound) and again from 40.5 s
        self.assertAlmostEqual(c.lying_time("sat1"), 7.5)

    def test_a_fault_right_after_a_restart_keeps_the_restart_window_a_while(self):
        # the restarted daemon may miss the cut's link event and find it by DNS
        late = [("fap", "file"), ("fap", "led"), ("fap", "state")]
        for offline_at, want in ((11.0, []), (16.0, late)):
            c = settled_mesh(0)
            c.fault(0.0, ["restart", "fap"])
            c.fault(1.0, ["wan", "down"])
            set_node(c, offline_at, "fap", OFFLINE)
            c.tick(30.0)
            self.assertEqual(kinds(c), want, offline_at)


if __name__ == "__main__":
    unittest.main()
