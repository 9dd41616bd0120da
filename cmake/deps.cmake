# Every library comes from Debian's packages (scripts/setup installs them).
# CMAKE_LIBRARY_ARCHITECTURE: the cross build's toolchain file sets it.

function(updater_import name lib)
  add_library(${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${lib})
endfunction()

find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# The device build takes these from their static archives; zlib and the C
# and C++ runtimes still come as shared objects.
if(UPDATER_FLAVOUR STREQUAL "device")
  set(saved_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_library(MINIZIP_LIB minizip REQUIRED)
find_library(BROTLIDEC_LIB brotlidec REQUIRED)
find_library(BROTLICOMMON_LIB brotlicommon REQUIRED)
find_library(SELINUX_LIB selinux REQUIRED)
find_library(PCRE2_LIB pcre2-8 REQUIRED)
find_library(BLKID_LIB blkid REQUIRED)
if(UPDATER_FLAVOUR STREQUAL "device")
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${saved_suffixes})
endif()
updater_import(dep::minizip ${MINIZIP_LIB})
set_property(TARGET dep::minizip PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
updater_import(dep::brotlidec ${BROTLIDEC_LIB})
set_property(TARGET dep::brotlidec PROPERTY INTERFACE_LINK_LIBRARIES ${BROTLICOMMON_LIB})
updater_import(dep::selinux ${SELINUX_LIB})
set_property(TARGET dep::selinux PROPERTY INTERFACE_LINK_LIBRARIES ${PCRE2_LIB})
updater_import(dep::blkid ${BLKID_LIB})
