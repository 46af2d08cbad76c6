add_executable(pellucidsync_cli_tests CliTest.cpp ProgramOptionsTest.cpp OneRunTest.cpp)
target_link_libraries(pellucidsync_cli_tests PRIVATE pellucidsync_qtest_main pellucidsync_terminal pellucidsync_serverlib
                                                     Qt6::Network)
target_compile_definitions(pellucidsync_cli_tests PRIVATE
  PELLUCIDSYNC_CLI="$<TARGET_FILE:pellucidsync-cli>"
  PELLUCIDSYNC_WINDOW="$<TARGET_FILE:pellucidsync>"
  PELLUCIDSYNC_SERVER="$<TARGET_FILE:pellucidsync-server>"
  PELLUCIDSYNC_PUBLISH="$<TARGET_FILE:pellucidsync-publish>"
  PELLUCIDSYNC_LANG1033="$<TARGET_FILE:pellucidsync_lang1033>")
add_dependencies(pellucidsync_cli_tests pellucidsync pellucidsync-cli pellucidsync-publish
                 pellucidsync-server pellucidsync_lang1033)
gtest_discover_tests(pellucidsync_cli_tests DISCOVERY_MODE PRE_TEST
  PROPERTIES TIMEOUT 120)
