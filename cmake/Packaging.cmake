# What `cmake --install` places and what CPack makes of it: a Debian package
# named nookling_<version>_<arch>.deb.
#
# Included after src/ has defined the executables, so that the plugin
# dependencies below can follow what they link, and before tests/, which
# check the result.

include(GNUInstallDirs)

# The licence the project is published under. The repository states none yet:
# until it does, the metadata says so ("LicenseRef-proprietary").
set(NOOKLING_PROJECT_LICENSE "LicenseRef-proprietary" CACHE STRING
    "SPDX licence expression of the project, for the AppStream metadata")
# The project's web site (the app id's domain) and where the screenshots in
# docs/screenshots are published, for software centres.
set(NOOKLING_HOMEPAGE_URL "https://nookling.app" CACHE STRING "Project home page")
set(NOOKLING_SCREENSHOT_URL "${NOOKLING_HOMEPAGE_URL}/screenshots" CACHE STRING
    "Address under which docs/screenshots/*.png are published")
# The release date in the metadata: the date of the last commit, else today.
set(NOOKLING_RELEASE_DATE "" CACHE STRING "Release date, YYYY-MM-DD (empty: from git)")
if(NOOKLING_RELEASE_DATE STREQUAL "")
  execute_process(
    COMMAND git log -1 --format=%cs
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE NOOKLING_RELEASE_DATE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(NOT NOOKLING_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
    string(TIMESTAMP NOOKLING_RELEASE_DATE "%Y-%m-%d" UTC)
  endif()
endif()

# Executables: nookling and nookling-backend-setup (src/CMakeLists.txt); the
# desktop entry, the icons and the AppStream metadata here.
set(NOOKLING_METAINFO ${CMAKE_BINARY_DIR}/data/${NOOKLING_APP_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/data/${NOOKLING_APP_ID}.metainfo.xml.in ${NOOKLING_METAINFO}
               @ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/data/${NOOKLING_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${NOOKLING_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Every size data/icons holds: N/nookling.png goes to hicolor's NxN, except a
# size that is twice one of hicolor's (44 = 22 × 2), which is that size's
# high-density picture (22x22@2), where icon themes look for it.
file(GLOB _nookling_icon_sizes RELATIVE ${CMAKE_SOURCE_DIR}/data/icons
     ${CMAKE_SOURCE_DIR}/data/icons/*)
set(_nookling_hicolor_sizes 16 22 24 32 36 48 64 72 96 128 192 256 512)
set(NOOKLING_ICON_DIRECTORIES "")
foreach(_size IN LISTS _nookling_icon_sizes)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/data/icons/${_size}/nookling.png)
    continue()
  endif()
  math(EXPR _half "${_size} / 2")
  math(EXPR _double "${_half} * 2")
  if(NOT _size IN_LIST _nookling_hicolor_sizes AND _half IN_LIST _nookling_hicolor_sizes
     AND _size EQUAL _double)
    set(_directory ${_half}x${_half}@2)
  else()
    set(_directory ${_size}x${_size})
  endif()
  list(APPEND NOOKLING_ICON_DIRECTORIES ${_directory})
  install(FILES ${CMAKE_SOURCE_DIR}/data/icons/${_size}/nookling.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_directory}/apps
          RENAME ${NOOKLING_APP_ID}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/data/nookling.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${NOOKLING_APP_ID}.svg)

# Packages Qt loads at run time as plugins, which the binaries' linked
# libraries (dpkg-shlibdeps) do not name. xcb, PNG and JPEG come with
# libqt6gui6, which the binaries link.
#   the SVG icon engine: icon themes are SVG
set(NOOKLING_DEB_DEPENDS libqt6svg6)
#   the platform theme on GTK desktops (file dialogs, fonts); KDE brings its own
list(APPEND NOOKLING_DEB_DEPENDS qt6-gtk-platformtheme)
#   the camera: Qt 6.4's media back end is GStreamer's; its v4l2 source and
#   converters are in these plugin sets (libqt6multimedia6 itself is linked)
#   the face detector's Haar cascades (OpenCV's libraries are linked)
# Each row: a regular expression for what the executable and its modules
# link, and the packages that brings. A new plugin-loading module gets a row
# here.
set(_nookling_plugin_dependencies
  "^Qt6::Multimedia$|gstreamer1.0-plugins-base,gstreamer1.0-plugins-good"
  "^opencv_objdetect$|opencv-data")

# Everything `target` links, through the project's own libraries.
function(nookling_link_closure out target)
  set(_seen "")
  set(_queue ${target})
  while(_queue)
    list(POP_FRONT _queue _current)
    if(_current IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_current})
    if(TARGET ${_current})
      get_target_property(_imported ${_current} IMPORTED)
      if(NOT _imported)
        get_target_property(_links ${_current} LINK_LIBRARIES)
        if(_links)
          list(APPEND _queue ${_links})
        endif()
      endif()
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

set(_nookling_links "")
foreach(_target nookling ${NOOKLING_MODULES})
  if(NOT _target STREQUAL "nookling")
    set(_target nookling-${_target})
  endif()
  nookling_link_closure(_target_links ${_target})
  list(APPEND _nookling_links ${_target_links})
endforeach()
foreach(_row IN LISTS _nookling_plugin_dependencies)
  string(REPLACE "|" ";" _row "${_row}")
  list(GET _row 0 _pattern)
  list(GET _row 1 _packages)
  foreach(_link IN LISTS _nookling_links)
    if(_link MATCHES "${_pattern}")
      string(REPLACE "," ";" _packages "${_packages}")
      list(APPEND NOOKLING_DEB_DEPENDS ${_packages})
      break()
    endif()
  endforeach()
endforeach()

# What makes it look as intended: the menus' colour emoji, Wayland where the
# desktop is one, photos in further formats (WebP, TIFF).
set(NOOKLING_DEB_RECOMMENDS fonts-noto-color-emoji qt6-wayland qt6-image-formats-plugins)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nookling)
set(CPACK_PACKAGE_VENDOR "The Nookling developers")
set(CPACK_PACKAGE_CONTACT "The Nookling developers <maintainers@nookling.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Your friends in your tray")
set(CPACK_PACKAGE_DESCRIPTION
    "Nookling keeps a small circle of friends in the desktop's tray: each friend is a
tray icon drawn from their photo, showing whether they are around; friends poke
each other with animations, leave notes and connect with invite codes.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY nookling)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${NOOKLING_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN NOOKLING_DEB_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
list(JOIN NOOKLING_DEB_RECOMMENDS ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
