"""What scripts/lab does before a lab comes up: install the missing Debian
packages (scripts/packages.txt; the browser and the checkers of
packages-test.txt are scripts/test's) and build the lab's programs."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

from .errors import LabError
from .mesh import SOURCE_TREE

COMMON = os.path.join(SOURCE_TREE, "scripts", "lib", "common.sh")


def jobs() -> str:
    return os.environ.get("LV_JOBS") or str(os.cpu_count() or 1)


def say(text: str) -> None:
    print(f"lab: {text}", flush=True)


def prepare(build: str) -> None:
    r = subprocess.run(["bash", "-c", '. "$1" && lv_install_deps', "lab", COMMON])
    if r.returncode:
        raise LabError("installing the packages failed")
    # configure every time: a build tree made before the lab's targets existed
    # does not know them, and make cannot regenerate for an unknown target
    steps = [(f"configuring {build}", ["cmake", "-S", SOURCE_TREE, "-B", build]),
             (f"building the lab's programs in {build} ({jobs()} jobs)",
              ["cmake", "--build", build, "-j", jobs(), "--target", "lab-binaries"])]
    t0 = time.monotonic()
    with tempfile.TemporaryFile("w+") as log:
        for what, step in steps:
            say(what)
            if subprocess.run(step, stdout=log, stderr=subprocess.STDOUT).returncode:
                log.seek(0)
                sys.stderr.write(log.read())
                raise LabError("build failed (its output is above)")
        say(f"built in {time.monotonic() - t0:.1f} s")
