# Client code for Wayland protocols, made by wayland-scanner at build time.
#
# nookling_wayland_protocols(<target> <output folder> <xml>...)
#   Adds to <target> the protocols' private code and, in <output folder>
#   (on its include path), a client header "<xml name>-client.h" for each.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET GLOBAL wayland-client)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_SCANNER)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
endif()
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_path(PLASMA_WAYLAND_PROTOCOLS_DIR idle.xml
  PATHS /usr/share/plasma-wayland-protocols /usr/local/share/plasma-wayland-protocols
  REQUIRED NO_DEFAULT_PATH)

function(nookling_wayland_protocols target folder)
  file(MAKE_DIRECTORY ${folder})
  foreach(_xml IN LISTS ARGN)
    get_filename_component(_name ${_xml} NAME_WE)
    set(_header ${folder}/${_name}-client.h)
    set(_code ${folder}/${_name}-protocol.c)
    add_custom_command(OUTPUT ${_header}
      COMMAND ${WAYLAND_SCANNER} client-header ${_xml} ${_header}
      DEPENDS ${_xml} VERBATIM)
    add_custom_command(OUTPUT ${_code}
      COMMAND ${WAYLAND_SCANNER} private-code ${_xml} ${_code}
      DEPENDS ${_xml} VERBATIM)
    target_sources(${target} PRIVATE ${_header} ${_code})
  endforeach()
  target_include_directories(${target} PRIVATE ${folder})
  target_link_libraries(${target} PRIVATE PkgConfig::WAYLAND_CLIENT)
endfunction()
