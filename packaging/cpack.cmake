# Debian package of the installed tree: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME tavro-api)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tavro_api developers")
set(CPACK_PACKAGE_CONTACT "tavro_api developers <tavro-api@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CAN bus library for serial and network CAN ASCII adapters")
set(CPACK_PACKAGE_DESCRIPTION
  "A C-callable shared library through which applications reach a CAN bus over
a serial or TCP CAN ASCII adapter, with its header, pkg-config and CMake
package files, the tools tavro-dump, tavro-send, tavro-play, tavro-gen,
tavro-info, tavro-demo, tavro-sim, tavro-sniff and tavro-busload, the
tavro-socketcand server (which shares an adapter over the socketcand
protocol), the tavro-extcap live capture program for Wireshark, and man
pages.
License: MIT")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# tavro-extcap is installed into Wireshark's extcap folder.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_GENERATOR DEB)
# The server's configuration file is the package's, kept on upgrades.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
include(CPack)
