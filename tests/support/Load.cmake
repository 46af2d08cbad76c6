# What the server's load tests and its load benchmark share: thousands of update clients on
# one epoll loop, and the server as a child process.
add_library(pellucidsync_loadclients STATIC LoadClients.h LoadClients.cpp LoopbackClient.h
  LoopbackClient.cpp)
target_link_libraries(pellucidsync_loadclients PUBLIC pellucidsync_protocol pellucidsync_compile_options)
target_include_directories(pellucidsync_loadclients PUBLIC ${PROJECT_SOURCE_DIR})
set_target_properties(pellucidsync_loadclients PROPERTIES AUTOMOC OFF)

add_library(pellucidsync_serverchild STATIC ServerProcess.h ServerProcess.cpp)
target_link_libraries(pellucidsync_serverchild PUBLIC pellucidsync_loadclients Qt6::Core)
target_compile_definitions(pellucidsync_serverchild PRIVATE
  PELLUCIDSYNC_SERVER="$<TARGET_FILE:pellucidsync-server>")
add_dependencies(pellucidsync_serverchild pellucidsync-server)
