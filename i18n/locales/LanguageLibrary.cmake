# Language libraries are ELF shared objects that carry their Windows resources (string table,
# pictures, version) as a compiled .res stream in a section named .rsrc.
find_program(PELLUCIDSYNC_WINDRES x86_64-w64-mingw32-windres REQUIRED)
find_program(PELLUCIDSYNC_OBJCOPY NAMES objcopy REQUIRED)

# Compiles RC_FILE into the .res stream OUTPUT; INCLUDE_DIRS are searched for the files it
# names (pictures), DEPENDS are those files.
function(pellucidsync_compile_res OUTPUT RC_FILE)
  cmake_parse_arguments(ARG "" "" "INCLUDE_DIRS;DEPENDS" ${ARGN})
  set(includes)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    list(APPEND includes --include-dir=${dir})
  endforeach()
  add_custom_command(OUTPUT ${OUTPUT}
    COMMAND ${PELLUCIDSYNC_WINDRES} --preprocessor=cpp ${includes} -O res -i ${RC_FILE} -o ${OUTPUT}
    DEPENDS ${RC_FILE} ${ARG_DEPENDS}
    VERBATIM)
endfunction()

# Builds the shared object TARGET as a language library file NAME.dll in OUTPUT_DIR with
# RES_FILE as its .rsrc section.
function(pellucidsync_language_library TARGET NAME OUTPUT_DIR RES_FILE)
  set_target_properties(${TARGET} PROPERTIES
    OUTPUT_NAME ${NAME} PREFIX "" SUFFIX ".dll"
    LIBRARY_OUTPUT_DIRECTORY ${OUTPUT_DIR})
  target_link_libraries(${TARGET} PRIVATE pellucidsync_compile_options)
  add_custom_target(${TARGET}_rsrc DEPENDS ${RES_FILE})
  add_dependencies(${TARGET} ${TARGET}_rsrc)
  # A changed .res relinks the library, so the section is never added twice.
  set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS ${RES_FILE})
  add_custom_command(TARGET ${TARGET} POST_BUILD
    COMMAND ${PELLUCIDSYNC_OBJCOPY} --add-section .rsrc=${RES_FILE}
            --set-section-flags .rsrc=readonly,data $<TARGET_FILE:${TARGET}>
    VERBATIM)
endfunction()
