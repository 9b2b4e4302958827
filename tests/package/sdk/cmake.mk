# CMake as the SDK runs it: installed under /usr, the staged libraries found
# first, the package's CMAKE_OPTIONS last. -Os, as the target toolchain builds.
CMAKE_OPTIONS:=

define Build/Configure
	cmake -S $(PKG_BUILD_DIR) -B $(PKG_BUILD_DIR)/.build -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_PREFIX_PATH=$(STAGING_DIR)/usr \
		$(STUB_CMAKE_EXTRA) $(CMAKE_OPTIONS)
endef
define Build/Compile
	cmake --build $(PKG_BUILD_DIR)/.build -j$(STUB_JOBS)
endef
define Build/Install
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(PKG_BUILD_DIR)/.build
endef
