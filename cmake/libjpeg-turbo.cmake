# The Windows build's libjpeg: Debian's libjpeg-turbo source (build/sdk/libjpeg-turbo, fetched by
# tools/setup) built for the mingw target by its own CMake project, as a static library with the
# libjpeg 6b interface the Linux build links from libjpeg62-turbo. Only the library is built: no
# SIMD (which needs an assembler), no TurboJPEG API, no programs or tests. Gives the target
# qv_libjpeg (jpeglib.h and the library).
include(ExternalProject)

set(QV_LIBJPEG_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/sdk/libjpeg-turbo" CACHE PATH "Debian's libjpeg-turbo source")
if(NOT EXISTS "${QV_LIBJPEG_SOURCE_DIR}/jpeglib.h" OR NOT EXISTS "${QV_LIBJPEG_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "Debian's libjpeg-turbo source is not in QV_LIBJPEG_SOURCE_DIR (${QV_LIBJPEG_SOURCE_DIR}): run tools/setup")
endif()

set(_qv_jpeg_build ${CMAKE_BINARY_DIR}/libjpeg-turbo)
set(_qv_jpeg_lib ${_qv_jpeg_build}/${CMAKE_STATIC_LIBRARY_PREFIX}jpeg${CMAKE_STATIC_LIBRARY_SUFFIX})
ExternalProject_Add(qv_libjpeg_build
  SOURCE_DIR ${QV_LIBJPEG_SOURCE_DIR}
  BINARY_DIR ${_qv_jpeg_build}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    # Never installed; its package files only need a prefix of this system's form.
    -DCMAKE_INSTALL_PREFIX=${_qv_jpeg_build}/unused-prefix
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON
    -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF -DWITH_12BIT=OFF
    -DWITH_JPEG7=OFF -DWITH_JPEG8=OFF -DWITH_MEM_SRCDST=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target jpeg-static
  BUILD_BYPRODUCTS ${_qv_jpeg_lib}
  INSTALL_COMMAND ""
  TEST_COMMAND ""
  # Its own build runs at each build (a no-op when nothing changed), so a newer source that
  # tools/setup unpacked is compiled again.
  BUILD_ALWAYS ON
  CONFIGURE_HANDLED_BY_BUILD ON)

# jpeglib.h from the source, the jconfig.h it includes from the build.
add_library(qv_libjpeg STATIC IMPORTED GLOBAL)
set_target_properties(qv_libjpeg PROPERTIES IMPORTED_LOCATION ${_qv_jpeg_lib})
file(MAKE_DIRECTORY ${_qv_jpeg_build})
target_include_directories(qv_libjpeg SYSTEM INTERFACE ${QV_LIBJPEG_SOURCE_DIR} ${_qv_jpeg_build})
add_dependencies(qv_libjpeg qv_libjpeg_build)
