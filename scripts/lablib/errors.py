"""The one error the lab reports to its user as a message, not a trace."""


class LabError(Exception):
    pass


class Interrupted(Exception):
    """A signal asked the lab to end (the signal's name)."""
