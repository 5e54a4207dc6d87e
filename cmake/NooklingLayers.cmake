# The layers of the application, lowest first, and the folders below src/
# that each holds. A layer may use the layers before it, never one after it:
#   core      model, store, preferences, document store, backend service,
#             activity monitor logic and its interfaces, the debug log,
#             the loader of the modules (Qt Core and Gui; no widgets, no
#             D-Bus, no X11)
#   platform  the Linux desktop services behind core's interfaces: X11 idle
#             time and pointer, login1 and screensaver signals, notifications
#             (adds Qt D-Bus and Xlib)
#   desktop   start-up, tray items, menus, the popover, animations and
#             flashes, photo windows, the debug log window (adds Qt Widgets)
# The executables, tools and benchmarks sit on top and may use any layer.
set(NOOKLING_LAYERS core platform desktop)
set(NOOKLING_LAYER_FOLDERS_core model backend activity diagnostics modules)
set(NOOKLING_LAYER_FOLDERS_platform platform)
set(NOOKLING_LAYER_FOLDERS_desktop app ui animations photo)

# The loadable modules (src/modules/Modules.h); their files are listed in
# src/CMakeLists.txt.
set(NOOKLING_MODULES postgres photo network)
# Where the modules are installed, and where an executable looks for them:
# relative to its own folder (NOOKLING_MODULE_DIRECTORY), the same in the
# build tree.
set(NOOKLING_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/nookling)
file(RELATIVE_PATH NOOKLING_MODULE_DIRECTORY ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/nookling)

# nookling_link_modules(<target> [module...])
#   Builds the code of the modules named (all by default) into <target>, which
#   then has them built in and loads none. Object libraries give their code
#   only to what links them directly, hence one call per target.
function(nookling_link_modules target)
  set(_modules ${ARGN})
  if(NOT _modules)
    set(_modules ${NOOKLING_MODULES})
  endif()
  foreach(_module IN LISTS _modules)
    target_link_libraries(${target} PRIVATE nookling_${_module}_code)
  endforeach()
endfunction()

set(NOOKLING_LAYERED_FOLDERS "")
foreach(_layer IN LISTS NOOKLING_LAYERS)
  list(APPEND NOOKLING_LAYERED_FOLDERS ${NOOKLING_LAYER_FOLDERS_${_layer}})
endforeach()

# The sources (.cpp and .h) of a layer's folders below `root`, except those
# of the loadable modules (NOOKLING_MODULE_FILES, absolute paths), which are
# built apart.
function(nookling_layer_sources out layer root)
  set(_sources "")
  foreach(_folder IN LISTS NOOKLING_LAYER_FOLDERS_${layer})
    file(GLOB _found CONFIGURE_DEPENDS ${root}/${_folder}/*.cpp ${root}/${_folder}/*.h)
    list(APPEND _sources ${_found})
  endforeach()
  if(NOOKLING_MODULE_FILES)
    list(REMOVE_ITEM _sources ${NOOKLING_MODULE_FILES})
  endif()
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()

# nookling_check_layer(<target> <layer>)
#   Building <target> fails when one of its sources includes a header from a
#   folder above <layer> (or, below the desktop layer, a Qt widget module).
#   <layer> is one of NOOKLING_LAYERS, or "top" for executables and tools.
function(nookling_check_layer target layer)
  set(_allowed "")
  set(_widgets OFF)
  foreach(_candidate IN LISTS NOOKLING_LAYERS)
    list(APPEND _allowed ${NOOKLING_LAYER_FOLDERS_${_candidate}})
    if(_candidate STREQUAL "desktop")
      set(_widgets ON)
    endif()
    if(_candidate STREQUAL layer)
      break()
    endif()
  endforeach()
  if(NOT layer IN_LIST NOOKLING_LAYERS AND NOT layer STREQUAL "top")
    message(FATAL_ERROR "nookling_check_layer: unknown layer ${layer}")
  endif()

  get_target_property(_target_sources ${target} SOURCES)
  get_target_property(_target_dir ${target} SOURCE_DIR)
  set(_sources "")
  foreach(_source IN LISTS _target_sources)
    if(_source MATCHES "\\.(cpp|h)$")
      get_filename_component(_absolute ${_source} ABSOLUTE BASE_DIR ${_target_dir})
      if(EXISTS ${_absolute})
        list(APPEND _sources ${_absolute})
      endif()
    endif()
  endforeach()

  set(_list ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer.cmake)
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer.stamp)
  file(GENERATE OUTPUT ${_list} CONTENT
"set(LAYER \"${layer}\")
set(SOURCES \"${_sources}\")
set(ALLOWED \"${_allowed}\")
set(LAYERED_FOLDERS \"${NOOKLING_LAYERED_FOLDERS}\")
set(WIDGETS ${_widgets})
")
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${_list} -DSTAMP=${_stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake
    DEPENDS ${_sources} ${_list} ${PROJECT_SOURCE_DIR}/cmake/CheckLayerIncludes.cmake
    COMMENT "Checking what ${target} includes (layer ${layer})"
    VERBATIM)
  target_sources(${target} PRIVATE ${_stamp})
endfunction()
