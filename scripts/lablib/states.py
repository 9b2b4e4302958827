"""The values the lab shows: a node's role and the daemon's connectivity state.

The state is the daemon's bit set: OFFLINE 1, UNCERTAIN 2, FAP.LOST 4; 7 is its
value at start. The lab gives every value one name of its own, the same in the
live view, the event log and the reports (the daemon itself calls 4, 5, 6 and 7
all "FAP.LOST")."""

from __future__ import annotations

import enum
from typing import Optional


class Role(enum.Enum):
    FAP = "FAP"
    RE = "RE"
    AP = "AP"


class Bit(enum.IntFlag):
    OFFLINE = 1
    UNCERTAIN = 2
    FAP_LOST = 4


class State(enum.IntEnum):
    ONLINE = 0
    OFFLINE = 1
    UNCERTAIN_ONLINE = 2
    UNCERTAIN_OFFLINE = 3
    FAP_LOST = 4
    FAP_LOST_OFFLINE = 5
    FAP_LOST_UNCERTAIN = 6
    START = 7

    @property
    def label(self) -> str:
        return LABELS[self]


LABELS = {
    State.ONLINE: "ONLINE",
    State.OFFLINE: "OFFLINE",
    State.UNCERTAIN_ONLINE: "(Uncertainly) ONLINE",
    State.UNCERTAIN_OFFLINE: "(Uncertainly) OFFLINE",
    State.FAP_LOST: "FAP.LOST",
    State.FAP_LOST_OFFLINE: "FAP.LOST+OFFLINE",
    State.FAP_LOST_UNCERTAIN: "FAP.LOST (uncertain)",
    State.START: "FAP.LOST (start)",
}


def label(status: Optional[int]) -> str:
    """The lab's name of a state value; "-" while the lab sees no daemon."""
    if status is None:
        return "-"
    try:
        return State(status).label
    except ValueError:
        return str(status)
