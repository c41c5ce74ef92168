# The Debian package: `cpack -G DEB` in a build tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr. It holds exactly what `cmake --install` puts in
# place, the module in <libdir>/uhd/modules, where Debian's libuhd looks
# without UHD_MODULE_PATH.

# UHD searches <its own libdir>/uhd/modules. An install anywhere else is only
# found through UHD_MODULE_PATH: say so when the tree is configured.
set(VOZODUD_UHD_MODULE_DIR "${UHD_LIBDIR}/uhd/modules")
if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}/uhd/modules" STREQUAL VOZODUD_UHD_MODULE_DIR)
    message(STATUS "vozodud: the module installs into ${CMAKE_INSTALL_FULL_LIBDIR}/uhd/modules, "
        "but this UHD loads modules from ${VOZODUD_UHD_MODULE_DIR}: "
        "configure with -DCMAKE_INSTALL_PREFIX=/usr to install where UHD looks")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uhd-vozodud)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vozodud developers <vozodud@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UHD device module: LMS7002M boards (LimeSuite) as a USRP B210")
set(CPACK_PACKAGE_DESCRIPTION "Loaded by UHD, the module presents a board built around the LMS7002M
transceiver, driven through LimeSuite, as a two-channel USRP B210, so that
UHD's tools, the UHD Python API and GNU Radio's UHD blocks use it unchanged.
It carries a virtual board (uhd_find_devices --args type=b200,module=virtual).")
# The package installs where `cmake --install` would, nowhere else.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libuhd4.3.0 (>= 4.3.0.0), liblimesuite22.09-1 (>= 22.09.1), libstdc++6, libgcc-s1, libc6")
# UHD's tools find and probe boards; the udev rules give users access to USB boards.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "uhd-host, limesuite-udev")

include(CPack)
