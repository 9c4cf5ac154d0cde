# The Debian package (`cpack -G DEB`, run by scripts/package): velmora_<version>_<arch>.deb holding
# exactly the tree of cmake/Install.cmake under /usr. Its Depends come from dpkg-shlibdeps over the
# installed program and module; only what no library link shows is named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora maintainers")
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "private, local archive of one person's QZone moods")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMORA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELMORA_HOMEPAGE})
# The long description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Velmora keeps a private archive of one person's QZone moods on this computer,
with their photos, likes and comments. You sign in by scanning a QR code with
the QQ mobile app; Velmora then collects in short, paced runs that resume
where the last one stopped, downloads every photo at the best resolution it
finds, shows the archive in its window (WebKitGTK) and exports it as a
self-contained offline web page. Nothing that signs you in is written to disk.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Asia/Shanghai dates read the system's time zone data, which no library link reveals.
set(CPACK_DEBIAN_PACKAGE_DEPENDS tzdata)
# Chinese text in the window, and xdg-open for addresses handed to the default browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack adds an ldconfig call to postinst and postrm for any shared object under /usr/lib, the
# private window module included, which no linker looks for: lintian's maintscript-calls-ldconfig
# warning about it is expected.
include(CPack)
