"""The seeded fault draw and the shrinker, on a planted fault: a replay
"shows the violation" exactly when the planted faults are in it."""

import unittest

from lablib.faultgen import MAX_GAP, MIN_GAP, Fault, generate
from lablib.oracle import World
from lablib.shrink import shrink


class Draw(unittest.TestCase):
    def test_a_seed_gives_one_sequence_of_faults_that_all_change_something(self):
        a = generate(7, 10, 3)
        self.assertEqual(a, generate(7, 10, 3))
        self.assertNotEqual(a, generate(8, 10, 3))
        w = World.fresh(3)
        last = 0.0
        for f in a:
            self.assertTrue(w.apply(f.argv), f)
            self.assertGreaterEqual(f.at - last, MIN_GAP - 1e-6, f)
            self.assertLessEqual(f.at - last, MAX_GAP, f)
            last = f.at
        self.assertLessEqual(last, 600)
        families = {f.argv[0] for f in a}
        for want in ("wan", "dns", "backhaul", "restart", "tipc"):
            self.assertIn(want, families)

    def test_only_the_families_asked_for(self):
        faults = generate(3, 10, 2, families=("wan", "linkvane"), kill_procs=())
        self.assertEqual({f.argv[0] for f in faults}, {"wan", "restart"})


def planted(*needles):
    """fails(): true when the needles come in this order, wherever they are."""
    calls = []

    def fails(faults):
        calls.append(list(faults))
        it = iter(f.argv for f in faults)
        return all(any(a == n for a in it) for n in needles)
    return fails, calls


class Shrink(unittest.TestCase):
    def test_reaches_the_planted_sequence(self):
        cut, down = ("backhaul", "sat1", "down"), ("wan", "down")
        for where in ((3, 17), (0, 1), (18, 19), (9, 10)):
            faults = [f for f in generate(11, 8, 2) if f.argv not in (cut, down)][:20]
            faults.insert(where[0], Fault(faults[where[0]].at - 0.1, cut))
            faults.insert(where[1], Fault(faults[where[1]].at - 0.05, down))
            fails, calls = planted(cut, down)
            out, replays = shrink(faults, fails, log=lambda s: None)
            self.assertEqual([f.argv for f in out], [cut, down], where)
            self.assertEqual(replays, len(calls))
            # the waits are cut to the shortest: the order is what matters here
            self.assertAlmostEqual(out[1].at - out[0].at, MIN_GAP)

    def test_keeps_a_wait_that_matters(self):
        cut = ("backhaul", "sat1", "down")
        faults = [Fault(1.0, ("wan", "down")), Fault(3.0, ("dns", "sinkhole")),
                  Fault(20.0, cut), Fault(25.0, ("wan", "up"))]

        def fails(fs):
            # shows only when the cut comes at least 10 s after the first fault
            t = [f.at for f in fs if f.argv == cut]
            return bool(t) and t[0] - fs[0].at >= 10.0 and len(fs) >= 2
        out, _ = shrink(faults, fails, log=lambda s: None)
        self.assertEqual(len(out), 2)
        self.assertEqual(out[1].argv, cut)
        self.assertGreaterEqual(out[1].at - out[0].at, 10.0)

    def test_candidates_lose_what_they_cannot_make(self):
        # a start whose kill was left out is no fault at all
        faults = [Fault(1.0, ("kill", "fap")), Fault(2.0, ("wan", "down")),
                  Fault(3.0, ("start", "fap"))]
        fails, calls = planted(("wan", "down"))

        def normalize(fs):
            w = World.fresh(1)
            return [f for f in fs if w.apply(f.argv)]
        out, _ = shrink(faults, fails, log=lambda s: None, normalize=normalize)
        self.assertEqual([f.argv for f in out], [("wan", "down")])
        for c in calls:
            self.assertNotEqual([f.argv[0] for f in c][:1], ["start"], c)

    def test_stops_when_the_time_is_up(self):
        faults = generate(5, 5, 2)
        fails, calls = planted(faults[-1].argv)
        out, replays = shrink(faults, fails, budget_s=0.0, log=lambda s: None)
        self.assertEqual(replays, 0)
        self.assertEqual([f.argv for f in out], [f.argv for f in faults])


if __name__ == "__main__":
    unittest.main()
