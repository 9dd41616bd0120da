# Every library comes from Debian's packages (scripts/setup installs them).
# Debian ships the Android libraries only as shared objects, in a private
# directory, so they are found there and linked by path, and the programs
# look for them there at run time (the device carries Debian's armhf runtime
# at Debian's paths).  CMAKE_LIBRARY_ARCHITECTURE: the cross build's
# toolchain file sets it.

set(ANDROID_LIBDIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android")

function(updater_import name lib)
  add_library(${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${lib})
endfunction()

foreach(l base log ziparchive)
  find_library(ANDROID_${l}_LIB NAMES ${l} PATHS ${ANDROID_LIBDIR} NO_DEFAULT_PATH REQUIRED)
  updater_import(android::${l} ${ANDROID_${l}_LIB})
  set_target_properties(android::${l} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES /usr/include/android
    IMPORTED_NO_SONAME OFF)
  set_property(TARGET android::${l} APPEND PROPERTY INTERFACE_LINK_OPTIONS
               "LINKER:-rpath,${ANDROID_LIBDIR}")
endforeach()
set_property(TARGET android::ziparchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES android::base android::log)
set_property(TARGET android::base APPEND PROPERTY INTERFACE_LINK_LIBRARIES android::log)

find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# The device build links the rest statically: the unit then needs only what
# Debian ships without an archive (the three Android libraries above) and
# what those need themselves (libz.so.1, the C and C++ runtimes), so a static
# zlib would be a second copy of one already loaded.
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
