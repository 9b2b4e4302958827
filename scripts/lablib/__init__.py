"""The lab: a main access point and satellites in network namespaces on this
machine (`scripts/lab`). Run it as `python3 scripts/lablib ...` or, with
scripts/ on the module path, `python3 -m lablib ...`.

The programs started inside the namespaces (nodeinit, netifd, labdns, blaster,
wirewatch) are run by path as scripts of their own and import nothing from
here."""
