# The Debian package of the shipped program (`scripts/package`): CPack
# installs the same component that a plain `cmake --install` does, so the
# package holds exactly the files of the install step, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaron)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TESSARON_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Tessaron chat service")
set(CPACK_PACKAGE_DESCRIPTION "Chat, talk and share your screen on Tessaron. The client hosts the
Tessaron web app in an embedded web view and adds what a web page cannot
have: a tray icon, start at login, tessaron: links, notifications, screen
and window sharing with sound, and rich presence for local programs.")
# Only the shipped program, never the stand-in build of tests and demos.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/")
# CPack stages the install through DESTDIR with this as the prefix, so the
# desktop entry's Exec names /usr/bin/tessaron and no handler cache is
# written into the package.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TESSARON_ORIGIN})
# The linked libraries come from the binary itself; the engine's helper
# process comes with its widgets library. Those opened at first use
# (core/library.h) are named here, since no linker records them. xdg-open
# opens outside links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libcurl4, libssl3, libidn2-0, libpulse0, libturbojpeg0, libpipewire-0.3-0")
include(CPack)
