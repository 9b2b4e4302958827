PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install
STUB_IPKG:=$(STUB_WORK)/ipkg

# The package's description (DEPENDS, conffiles), then its build: prepare,
# configure, compile, install, and the package's install recipe into STUB_IPKG.
define BuildPackage
$(eval $(Package/$(1)))
all: stub-info stub-package
stub-info:
	@echo 'DEPENDS=$(strip $(DEPENDS))'
	@echo 'CONFFILES=$(strip $(Package/$(1)/conffiles))'
	@echo 'PKG_INSTALL=$(PKG_INSTALL)'
stub-package:
	rm -rf $(PKG_BUILD_DIR) $(STUB_IPKG)
	$(Build/Prepare)
	$(Build/Configure)
	$(Build/Compile)
	$(if $(PKG_INSTALL),$(Build/Install))
	mkdir -p $(STUB_IPKG)
	$(call Package/$(1)/install,$(STUB_IPKG))
endef
