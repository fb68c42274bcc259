# The Debian package: `cmake --build <build> --target package` makes
# vexaro_<version>_<arch>.deb from the install rules, installed under /usr.
# scripts/package builds it with Debian's hardening flags and checks it.
set(VEXARO_PACKAGE_MAINTAINER "Vexaro developers <maintainers@users.noreply.c-seed-82ecff0c.example>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexaro)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vexaro developers")
set(CPACK_PACKAGE_CONTACT "${VEXARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Installed with DESTDIR below the prefix /usr itself, not into a staging
# prefix: the host's install code writes the browsers' manifests only when it
# sees the prefix /usr, and the folders /etc and /usr/lib/mozilla lie outside it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The converter is the ffmpeg program, which no library link names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
# The add-on needs one of the browsers whose manifests the package installs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "chromium | google-chrome-stable | brave-browser | vivaldi-stable | microsoft-edge-stable | opera-stable | firefox-esr | firefox | librewolf | waterfox")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager that converts audio and video")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Vexaro takes over the downloads of the Chromium family (Chromium, Google\n"
    "Chrome, Brave, Vivaldi, Microsoft Edge, Opera) and the Firefox family\n"
    "(Firefox, LibreWolf, Waterfox) through its own browser add-on. For each\n"
    "file it asks where to save it and whether to convert it into another\n"
    "audio or video format with ffmpeg, downloads it over several connections,\n"
    "and shows every download with its progress in a small manager window.\n"
    "Interrupted downloads resume on the next start; video and music a page\n"
    "plays, HLS and DASH streams included, are saved as one file.\n"
    "\n"
    "The add-on is installed for Chromium in /usr/share/Vexaro/browser/chromium\n"
    "and for Firefox as /usr/share/Vexaro/browser/vexaro.xpi; the browsers'\n"
    "native-messaging manifests are installed where each of them looks.")

# Every file below /etc must be a conffile. The host's install rules decide
# which browsers' folders get a manifest, so the list is made from what was
# installed rather than kept a second time here.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(VEXARO_CONFFILES "${PROJECT_BINARY_DIR}/package-control/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${VEXARO_CONFFILES}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageConffiles.cmake")

include(CPack)
