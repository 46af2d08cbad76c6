# One configuration target that every target links.
add_library(pellucidsync_compile_options INTERFACE)
target_compile_features(pellucidsync_compile_options INTERFACE cxx_std_20)
target_compile_options(pellucidsync_compile_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
if(PELLUCIDSYNC_WERROR)
  target_compile_options(pellucidsync_compile_options INTERFACE -Werror)
endif()
if(PELLUCIDSYNC_SANITIZE)
  target_compile_options(pellucidsync_compile_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pellucidsync_compile_options INTERFACE -fsanitize=address,undefined)
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
