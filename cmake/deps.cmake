# Third-party libraries from Debian's packages. Header-only ones (JSON, fmt) are shared with the
# Windows cross build through a folder that holds only their headers, so the cross compiler never
# sees the host's C library headers.
set(QV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QV_HOST_HEADERS})
foreach(h nlohmann fmt)
  if(NOT EXISTS ${QV_HOST_HEADERS}/${h})
    file(CREATE_LINK /usr/include/${h} ${QV_HOST_HEADERS}/${h} SYMBOLIC)
  endif()
endforeach()

add_library(qv_thirdparty INTERFACE)
target_include_directories(qv_thirdparty SYSTEM INTERFACE ${QV_HOST_HEADERS})
target_compile_definitions(qv_thirdparty INTERFACE FMT_HEADER_ONLY)

# libgcrypt: Ed25519 and BLAKE2b for minisign on both targets.
if(WIN32)
  find_library(QV_GCRYPT_LIB NAMES libgcrypt.a gcrypt libgcrypt REQUIRED)
  find_library(QV_GPGERROR_LIB NAMES libgpg-error.a gpg-error libgpg-error REQUIRED)
  add_library(qv_gcrypt INTERFACE)
  target_link_libraries(qv_gcrypt INTERFACE ${QV_GCRYPT_LIB} ${QV_GPGERROR_LIB} ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(qv_gcrypt INTERFACE)
  target_link_libraries(qv_gcrypt INTERFACE PkgConfig::GCRYPT)
endif()
