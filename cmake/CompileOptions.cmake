# One configuration target that every target links.
add_library(pellucidsync_compile_options INTERFACE)
target_compile_features(pellucidsync_compile_options INTERFACE cxx_std_20)
target_compile_options(pellucidsync_compile_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
if(PELLUCIDSYNC_WERROR)
  target_compile_options(pellucidsync_compile_options INTERFACE -Werror)
  # GCC 12 at -O3 reports overlapping copies inside std::string's own operator+ (its bug
  # 105329) and uninitialised members of strings built in braces; the warnings stay shown,
  # they only stop failing a Release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(pellucidsync_compile_options INTERFACE -Wno-error=restrict
                           -Wno-error=maybe-uninitialized)
  endif()
endif()
if(PELLUCIDSYNC_SANITIZE)
  target_compile_options(pellucidsync_compile_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pellucidsync_compile_options INTERFACE -fsanitize=address,undefined)
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
