# Just enough of the SDK's make interface to run a package's recipes on this
# machine: the package's own Makefile is read unchanged. STUB_WORK (a scratch
# directory), STUB_STAGING (the platform libraries as the SDK stages them) and
# STUB_JOBS come from the command line.
INCLUDE_DIR:=$(TOPDIR)
BUILD_DIR:=$(STUB_WORK)/build
STAGING_DIR:=$(STUB_STAGING)

INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
INSTALL_DATA:=install -m0644
