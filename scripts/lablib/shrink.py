"""The shortest fault sequence that still shows a violation: replays of
shorter sequences from the same start (fewer faults, then shorter waits),
each on a fresh lab, until none can be left out.

shrink() knows nothing of labs: it is given fails(faults), which replays a
sequence and says whether the violation showed again. Replays are not
deterministic (the daemons run on real time), so a sequence that showed the
violation once counts as showing it.
"""

from __future__ import annotations

import concurrent.futures
import time
from typing import Callable, Optional, Sequence

from .faultgen import Fault, rebase, shortened

Replay = Callable[[Sequence[Fault]], bool]
SHORT = 8  # fault sequences this short go to ddmin directly


class Shrinker:
    def __init__(self, fails: Replay, budget_s: float, jobs: int = 1,
                 log: Callable[[str], None] = print,
                 normalize: Optional[Callable[[list[Fault]], list[Fault]]] = None) -> None:
        self.fails = fails
        self.normalize = normalize or (lambda faults: faults)
        self.end = time.monotonic() + budget_s
        self.jobs = max(1, jobs)
        self.log = log
        self.tried: dict[tuple[tuple[float, tuple[str, ...]], ...], bool] = {}
        self.replays = 0

    def out_of_time(self) -> bool:
        return time.monotonic() >= self.end

    def first_failing(self, candidates: Sequence[list[Fault]]) -> list[Fault] | None:
        """The first candidate (in the given order) that shows the violation;
        up to jobs replays run at once."""
        todo = [c for c in candidates if self._key(c) not in self.tried]
        for c in candidates:
            if self.tried.get(self._key(c)):
                return c
        if self.out_of_time():
            return None
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            for start in range(0, len(todo), self.jobs):
                batch = todo[start:start + self.jobs]
                for c, failed in zip(batch, pool.map(self._run, batch)):
                    self.tried[self._key(c)] = failed
                for c in candidates:
                    if self.tried.get(self._key(c)):
                        return c
                if self.out_of_time():
                    return None
        return None

    def _run(self, faults: list[Fault]) -> bool:
        self.replays += 1
        failed = self.fails(faults)
        self.log("shrink: %d fault(s) %s: %s" % (len(faults), "shows it" if failed else "does not",
                                                 "; ".join(" ".join(f.argv) for f in faults)))
        return failed

    @staticmethod
    def _key(faults: Sequence[Fault]) -> tuple[tuple[float, tuple[str, ...]], ...]:
        return tuple((f.at, f.argv) for f in faults)

    # -- the steps -------------------------------------------------------------

    def suffix(self, faults: list[Fault]) -> list[Fault]:
        """The shortest tail that shows it: the last 1, 2, 4, ... faults."""
        k = 1
        while k < len(faults):
            found = self.first_failing([rebase(faults[-k:])])
            if found is not None:
                return found
            if self.out_of_time():
                break
            k *= 2
        return rebase(faults)

    def ddmin(self, faults: list[Fault]) -> list[Fault]:
        """Leaves out chunks, then single faults, while it still shows."""
        n = 2
        while len(faults) >= 2 and not self.out_of_time():
            size = -(-len(faults) // n)
            chunks = [list(range(i, min(i + size, len(faults))))
                      for i in range(0, len(faults), size)]
            subsets = [rebase([faults[i] for i in c]) for c in chunks]
            # with two chunks each complement is the other subset
            complements = [rebase([f for i, f in enumerate(faults) if i not in c])
                           for c in chunks] if len(chunks) > 2 else []
            found = self.first_failing(subsets)
            if found is not None:
                faults, n = found, 2
                continue
            found = self.first_failing(complements)
            if found is not None:
                faults, n = found, max(n - 1, 2)
                continue
            if n >= len(faults):
                break
            n = min(n * 2, len(faults))
        return faults

    def waits(self, faults: list[Fault]) -> list[Fault]:
        """Shorter waits: all of them halved while it still shows, then each
        one cut to the shortest on its own."""
        while len(faults) > 1 and not self.out_of_time():
            found = self.first_failing([shortened(faults, lambda i: False, 0.5)])
            if found is None or self._key(found) == self._key(faults):
                break
            faults = found
        for i in range(1, len(faults)):
            if self.out_of_time():
                break
            found = self.first_failing([shortened(faults, _all_but(i), 0.0)])
            if found is not None:
                faults = found
        return faults


def _all_but(i: int) -> Callable[[int], bool]:
    return lambda j: j != i


def shrink(faults: Sequence[Fault], fails: Replay, budget_s: float = 1800.0, jobs: int = 1,
           log: Callable[[str], None] = print,
           normalize: Optional[Callable[[list[Fault]], list[Fault]]] = None
           ) -> tuple[list[Fault], int]:
    """The shortest sequence found (rebased to start 1 s in) and the number
    of replays it took. normalize(candidate) leaves out what a candidate
    cannot make (a start of a daemon whose stop was left out, say)."""
    s = Shrinker(fails, budget_s, jobs, log, normalize)
    # a long sequence: the end holds the cause more often than not
    out = s.suffix(list(faults)) if len(faults) > SHORT else rebase(faults)
    out = s.ddmin(out)
    out = s.waits(out)
    return out, s.replays
