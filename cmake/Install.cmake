# What `cmake --install` lays out (GNUInstallDirs), and the generated header that tells the program
# its version, its application id and where its installed files lie:
#   bin/velmora                                    the program (without the demo's stand-in service)
#   lib/velmora/libvelmora-window.so               the window module, loaded when a window opens
#   share/velmora/ui/                              the front end
#   share/applications/<id>.desktop                the launcher entry
#   share/icons/hicolor/{scalable,NxN}/apps/<id>.* the icon, drawn as SVG, PNGs made from it
#   share/metainfo/<id>.metainfo.xml               AppStream metadata
#   share/man/man1/velmora.1.gz                    the manual page
#   share/doc/velmora/{copyright,changelog.gz}     what a Debian package carries
include(GNUInstallDirs)

# The desktop identity that the window (WM_CLASS, Wayland app id), the launcher entry, the icon and
# the metadata share.
set(VELMORA_APP_ID org.velmora.Velmora)
set(VELMORA_HOMEPAGE "https://velmora.org" CACHE STRING "The project's web address (metadata, package)")
# The day of the release that PROJECT_VERSION names: move it with the version.
set(VELMORA_RELEASE_DATE 2027-01-04)
set(VELMORA_PACKAGE_MAINTAINER "Velmora maintainers <maintainers@users.noreply.c-seed-d187b79c.example>"
  CACHE STRING "The package's maintainer, as Name <address>")

# A private module folder, not a library one: nothing else may link the window module.
set(VELMORA_INSTALL_MODULEDIR lib/velmora)
set(VELMORA_INSTALL_UIDIR ${CMAKE_INSTALL_DATADIR}/velmora/ui)
set(VELMORA_INSTALL_FULL_UIDIR ${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_UIDIR})
# The program finds both relative to its own executable, wherever the tree was installed.
file(RELATIVE_PATH VELMORA_MODULE_DIR_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR}
  /prefix/${VELMORA_INSTALL_MODULEDIR})
file(RELATIVE_PATH VELMORA_UI_DIR_FROM_BIN /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${VELMORA_INSTALL_UIDIR})

configure_file(${CMAKE_SOURCE_DIR}/app/build_info.h.in ${CMAKE_BINARY_DIR}/generated/app/build_info.h
  @ONLY)
target_include_directories(velmora_app PUBLIC ${CMAKE_BINARY_DIR}/generated)
if(TARGET velmora_window)
  target_include_directories(velmora_window PRIVATE ${CMAKE_BINARY_DIR}/generated)
endif()

# The installed program carries no test or stand-in code: where the build tree's velmora links the
# demo's fake service, a twin without it is built for installing (`velmora demo` there says that
# the demo is not part of it).
if(TARGET fake_qzone)
  add_executable(velmora_installed app/main.cpp)
  set_target_properties(velmora_installed PROPERTIES OUTPUT_NAME velmora
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/installed)
  target_link_libraries(velmora_installed PRIVATE velmora_app)
  velmora_use_jemalloc(velmora_installed)
  set(velmora_installed_program velmora_installed)
else()
  set(velmora_installed_program velmora)
endif()

# Packaging data, made in the build tree from packaging/.
set(packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/velmora.desktop.in ${packaging}/${VELMORA_APP_ID}.desktop
  @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/velmora.metainfo.xml.in
  ${packaging}/${VELMORA_APP_ID}.metainfo.xml @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/velmora.1.in ${packaging}/velmora.1 @ONLY)
# The changelog's form of the release date ("Mon, 04 Jan 2027 12:00:00 +0000"), computed here
# rather than by a date command, whose options differ between systems (Sakamoto's weekday rule).
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" release_date ${VELMORA_RELEASE_DATE})
set(release_day_text ${CMAKE_MATCH_3})
math(EXPR release_year "${CMAKE_MATCH_1}")
math(EXPR release_month "1${CMAKE_MATCH_2} - 100")
math(EXPR release_day "1${CMAKE_MATCH_3} - 100")
set(month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
math(EXPR month_index "${release_month} - 1")
list(GET month_offsets ${month_index} month_offset)
set(weekday_year ${release_year})
if(release_month LESS 3)
  math(EXPR weekday_year "${release_year} - 1")
endif()
math(EXPR weekday "(${weekday_year} + ${weekday_year} / 4 - ${weekday_year} / 100 + \
${weekday_year} / 400 + ${month_offset} + ${release_day}) % 7")
set(weekday_names Sun Mon Tue Wed Thu Fri Sat)
list(GET weekday_names ${weekday} weekday_name)
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET month_names ${month_index} month_name)
set(VELMORA_RELEASE_DATE_RFC2822
  "${weekday_name}, ${release_day_text} ${month_name} ${release_year} 12:00:00 +0000")
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${packaging}/changelog @ONLY)

# Debian keeps manual pages and changelogs compressed (-n: no name or time inside, so the bytes
# stay the same from build to build).
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(file velmora.1 changelog)
  add_custom_command(OUTPUT ${packaging}/${file}.gz
    COMMAND ${GZIP} -9 -n -k -f ${packaging}/${file}
    DEPENDS ${packaging}/${file} VERBATIM)
  list(APPEND compressed ${packaging}/${file}.gz)
endforeach()

# The icon's PNG sizes are drawn from its SVG by librsvg (Debian: librsvg2-bin, in scripts/setup).
set(icon_sizes 16 24 32 48 64 128 256)
set(icon_svg ${CMAKE_SOURCE_DIR}/packaging/velmora.svg)
find_program(RSVG_CONVERT rsvg-convert)
set(icons)
if(RSVG_CONVERT)
  foreach(size IN LISTS icon_sizes)
    set(png ${packaging}/icons/${size}x${size}/${VELMORA_APP_ID}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${icon_svg}
      DEPENDS ${icon_svg} VERBATIM)
    list(APPEND icons ${png})
  endforeach()
else()
  message(WARNING "rsvg-convert (Debian: librsvg2-bin) not found: only the SVG icon is installed; "
    "scripts/setup installs it")
endif()
add_custom_target(velmora_packaging_data ALL DEPENDS ${compressed} ${icons})

install(TARGETS ${velmora_installed_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET velmora_window)
  install(TARGETS velmora_window LIBRARY DESTINATION ${VELMORA_INSTALL_MODULEDIR})
endif()
# A local-config.json in the source tree is one developer's own setting, never installed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/ui/ DESTINATION ${VELMORA_INSTALL_UIDIR}
  PATTERN local-config.json EXCLUDE)
install(FILES ${packaging}/${VELMORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging}/${VELMORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${VELMORA_APP_ID}.svg)
if(RSVG_CONVERT)
  foreach(size IN LISTS icon_sizes)
    install(FILES ${packaging}/icons/${size}x${size}/${VELMORA_APP_ID}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()
install(FILES ${packaging}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${packaging}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
