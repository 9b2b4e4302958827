"""One lab from bring-up to teardown, whatever ends it."""

from __future__ import annotations

import os
import queue
import signal
import types
from typing import Callable, Optional, Sequence

from .control import ControlServer
from .errors import Interrupted
from .mesh import Lab
from .monitor import Monitor
from .netns import NsMessage

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def on_signal(signum: int, _frame: Optional[types.FrameType]) -> None:
    raise Interrupted(signal.Signals(signum).name)


def run_lab(directory: str, build: str, satellites: int, no_tipc: Sequence[str],
            body: Callable[[Lab, Monitor], int],
            watch: Optional[Callable[[Lab, Monitor], None]] = None) -> int:
    """Brings the lab up, runs body(lab, monitor) and always tears down;
    watch(lab, monitor) runs before the nodes start, to see every event."""
    for s in ENDING:
        signal.signal(s, on_signal)
    events: "queue.Queue[NsMessage]" = queue.Queue()
    lab = Lab(directory, build, satellites=satellites, no_tipc=no_tipc)
    monitor = None
    server = None
    stopped_by = None
    try:
        lab.setup(events)
        monitor = Monitor(lab, events, os.path.join(lab.dir, "events.jsonl"))
        lab.monitor = monitor
        monitor.start()
        if watch:
            watch(lab, monitor)
        lab.start_nodes()
        server = ControlServer(lab, monitor, os.path.join(lab.dir, "ctl")).start()
        lab.write_pids(os.path.join(lab.dir, "pids"))
        return body(lab, monitor)
    except Interrupted as ex:
        stopped_by = str(ex)
        return 130
    finally:
        for s in ENDING:
            signal.signal(s, signal.SIG_IGN)
        if server:
            server.close()
        lab.down()
        if monitor:
            monitor.stop()
        if stopped_by:
            print(f"\nlab: stopped by {stopped_by}, everything is down; the logs stay in "
                  f"{lab.dir} (events.jsonl, nodes/NODE/console.log, syslog.log and one log per"
                  " process) until the next lab there", flush=True)
