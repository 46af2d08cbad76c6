# Version resources on Linux: a Windows .res stream compiled from an .rc file, carried in a
# section named .rsrc of the ELF output, where the version reader looks for it.
find_program(PELLUCIDSYNC_WINDRES x86_64-w64-mingw32-windres REQUIRED)
find_program(PELLUCIDSYNC_OBJCOPY NAMES objcopy REQUIRED)
find_program(PELLUCIDSYNC_RC_PREPROCESSOR cpp REQUIRED)

# Compiles RC_FILE into OUTPUT: a .res stream, or with FORMAT coff an object file for a PE
# link (BFD_TARGET pe-i386 for a 32-bit one). Files the .rc names are looked up beside it.
function(pellucidsync_windres OUTPUT RC_FILE)
  cmake_parse_arguments(ARG "" "FORMAT;BFD_TARGET" "DEPENDS" ${ARGN})
  if(NOT ARG_FORMAT)
    set(ARG_FORMAT res)
  endif()
  set(target_option)
  if(ARG_BFD_TARGET)
    set(target_option -F ${ARG_BFD_TARGET})
  endif()
  get_filename_component(rc_dir ${RC_FILE} DIRECTORY)
  add_custom_command(OUTPUT ${OUTPUT}
    COMMAND ${PELLUCIDSYNC_WINDRES} --preprocessor=${PELLUCIDSYNC_RC_PREPROCESSOR}
            --include-dir=${rc_dir} ${target_option} -O ${ARG_FORMAT} -i ${RC_FILE} -o ${OUTPUT}
    DEPENDS ${RC_FILE} ${ARG_DEPENDS}
    VERBATIM)
endfunction()

# Gives the program TARGET the version resource of RC_FILE (an .rc file, or an .rc.in
# template configured with the project's variables such as PROJECT_VERSION), so that the
# version reader of the running program finds its own FileVersion.
function(pellucidsync_add_version_resource TARGET RC_FILE)
  get_filename_component(rc ${RC_FILE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(rc MATCHES "\\.in$")
    set(configured ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_version.rc)
    configure_file(${rc} ${configured} @ONLY)
    set(rc ${configured})
  endif()
  if(WIN32)
    target_sources(${TARGET} PRIVATE ${rc})
    return()
  endif()
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_version.res)
  pellucidsync_windres(${res} ${rc})
  add_custom_target(${TARGET}_version_res DEPENDS ${res})
  add_dependencies(${TARGET} ${TARGET}_version_res)
  # A changed .res relinks the program, so the section is always added to a fresh link.
  set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS ${res})
  add_custom_command(TARGET ${TARGET} POST_BUILD
    COMMAND ${PELLUCIDSYNC_OBJCOPY} --add-section .rsrc=${res}
            --set-section-flags .rsrc=readonly,data
            $<TARGET_FILE:${TARGET}> $<TARGET_FILE:${TARGET}>.rsrc.tmp
    COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${TARGET}>.rsrc.tmp $<TARGET_FILE:${TARGET}>
    VERBATIM)
endfunction()
