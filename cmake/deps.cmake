# Every library comes from Debian's packages (scripts/setup installs them).
# CMAKE_LIBRARY_ARCHITECTURE: the cross build's toolchain file sets it.

function(updater_import name lib)
  add_library(${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${lib})
endfunction()

# The unit receives one statically linked executable (its recovery has no
# glibc and no Debian libraries), so the ARM builds take every library from
# its static archive and link the C and C++ runtimes in as well.
if(CMAKE_CROSSCOMPILING)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  add_link_options(-static)
endif()
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_library(MINIZIP_LIB minizip REQUIRED)
find_library(BROTLIDEC_LIB brotlidec REQUIRED)
find_library(BROTLICOMMON_LIB brotlicommon REQUIRED)
find_library(SELINUX_LIB selinux REQUIRED)
find_library(PCRE2_LIB pcre2-8 REQUIRED)
find_library(BLKID_LIB blkid REQUIRED)
updater_import(dep::minizip ${MINIZIP_LIB})
set_property(TARGET dep::minizip PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
updater_import(dep::brotlidec ${BROTLIDEC_LIB})
set_property(TARGET dep::brotlidec PROPERTY INTERFACE_LINK_LIBRARIES ${BROTLICOMMON_LIB})
updater_import(dep::selinux ${SELINUX_LIB})
set_property(TARGET dep::selinux PROPERTY INTERFACE_LINK_LIBRARIES ${PCRE2_LIB})
updater_import(dep::blkid ${BLKID_LIB})
