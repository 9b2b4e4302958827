"""Where the build put what the lab runs."""

from __future__ import annotations

import dataclasses
import os
from typing import Optional

from .errors import LabError

NEEDED = ("linkvane", "ubusd", "ubus", "ledd", "fwident", "syncd", "zmpcli", "zmpd")


@dataclasses.dataclass(frozen=True)
class Binaries:
    """The programs of one build tree; every one is needed."""

    build: str
    linkvane: str
    ubusd: str
    ubus: str
    ledd: str
    fwident: str
    syncd: Optional[str]
    zmpcli: Optional[str]
    zmpd: Optional[str]
    fwdstat: Optional[str]  # the forwarding-counter source, a preloaded library

    @classmethod
    def find(cls, build: str) -> "Binaries":
        build = os.path.abspath(build)

        def exe(rel: str) -> Optional[str]:
            p = os.path.join(build, rel)
            return p if os.access(p, os.X_OK) else None

        found = {"linkvane": exe("linkvane"), "ubusd": exe("platform/ubus/ubusd"),
                 "ubus": exe("platform/ubus/ubus"), "ledd": exe("tools/ledd/ledd"),
                 "fwident": exe("tools/fwident/fwident"), "syncd": exe("tools/syncd/syncd"),
                 "zmpcli": exe("tools/zmpcli/zmpcli"), "zmpd": exe("tools/zmpd/zmpd")}
        for need in NEEDED:
            if not found[need]:
                raise LabError(f"{need} was not built in {build}")
        lib = os.path.join(build, "tools/fwdstat/libfwdstat.so")
        if not os.path.exists(lib):
            raise LabError(f"libfwdstat.so was not built in {build}")
        return cls(build=build, linkvane=str(found["linkvane"]), ubusd=str(found["ubusd"]),
                   ubus=str(found["ubus"]), ledd=str(found["ledd"]),
                   fwident=str(found["fwident"]), syncd=found["syncd"],
                   zmpcli=found["zmpcli"], zmpd=found["zmpd"], fwdstat=lib)

    def tools(self) -> dict[str, Optional[str]]:
        """The node's sibling programs, on PATH inside every namespace."""
        return {"ubus": self.ubus, "fwident": self.fwident, "zmpcli": self.zmpcli,
                "ledd": self.ledd}
