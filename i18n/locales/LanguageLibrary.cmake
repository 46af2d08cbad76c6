# Language libraries are ELF shared objects that carry their Windows resources (string table,
# pictures, version) as a compiled .res stream in a section named .rsrc. The .res streams are
# made with pellucidsync_windres (cmake/VersionResource.cmake); files an .rc names are found
# beside it or in the current binary directory, where generated pictures are written.

# Builds the shared object TARGET as the language library file NAME.dll in OUTPUT_DIR with
# RES_FILE as its .rsrc section.
function(pellucidsync_language_library TARGET NAME OUTPUT_DIR RES_FILE)
  set_target_properties(${TARGET} PROPERTIES
    OUTPUT_NAME ${NAME} PREFIX "" SUFFIX ".dll"
    LIBRARY_OUTPUT_DIRECTORY ${OUTPUT_DIR})
  target_link_libraries(${TARGET} PRIVATE pellucidsync_compile_options)
  add_custom_target(${TARGET}_rsrc DEPENDS ${RES_FILE})
  add_dependencies(${TARGET} ${TARGET}_rsrc)
  # A changed .res relinks the library, so the section is always added to a fresh link.
  set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS ${RES_FILE})
  add_custom_command(TARGET ${TARGET} POST_BUILD
    COMMAND ${PELLUCIDSYNC_OBJCOPY} --add-section .rsrc=${RES_FILE}
            --set-section-flags .rsrc=readonly,data
            $<TARGET_FILE:${TARGET}> $<TARGET_FILE:${TARGET}>.rsrc.tmp
    COMMAND ${CMAKE_COMMAND} -E rename $<TARGET_FILE:${TARGET}>.rsrc.tmp $<TARGET_FILE:${TARGET}>
    VERBATIM)
endfunction()
