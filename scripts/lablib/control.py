"""The running lab's control socket: one JSON request {"argv": [...]} per
connection, one JSON answer {"ok": bool, "text": str}."""

from __future__ import annotations

import contextlib
import json
import os
import socket
import threading
from typing import TYPE_CHECKING, Any, Sequence

from .commands import apply
from .errors import LabError

if TYPE_CHECKING:
    from .mesh import Lab
    from .monitor import Monitor


def read_line(sock: socket.socket) -> bytes:
    """One request or answer: bytes up to a newline or the end."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class ControlServer:
    def __init__(self, lab: "Lab", monitor: "Monitor", path: str) -> None:
        self.lab = lab
        self.monitor = monitor
        self.path = path
        self.lock = threading.Lock()  # one change at a time
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(8)

    def start(self) -> "ControlServer":
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed at the end
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn: socket.socket) -> None:
        with conn:
            reply: dict[str, Any]
            try:
                msg = json.loads(read_line(conn))
                argv = msg.get("argv") if isinstance(msg, dict) else None
                if not isinstance(argv, list) or not all(isinstance(a, str) for a in argv):
                    raise LabError('a request is {"argv": [words]}')
                with self.lock:
                    reply = {"ok": True, "text": apply(self.lab, self.monitor, argv)}
            except (LabError, ValueError) as ex:
                reply = {"ok": False, "text": str(ex)}
            conn.sendall((json.dumps(reply) + "\n").encode())

    def close(self) -> None:
        self.sock.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


def send(path: str, argv: Sequence[str], timeout: float = 120) -> str:
    """Runs a command in the lab whose control socket is at path."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(path)
        except OSError:
            raise LabError(f"no lab is running at {os.path.dirname(path)} "
                           "(start one with scripts/lab)") from None
        s.sendall((json.dumps({"argv": list(argv)}) + "\n").encode())
        reply = json.loads(read_line(s))
    if not reply["ok"]:
        raise LabError(reply["text"])
    return str(reply["text"])
