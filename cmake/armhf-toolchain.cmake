# The head unit: 32-bit ARM (hard float) Linux, built with Debian's cross
# compiler against the :armhf development packages (multiarch), with the
# device flavour of the platform layer.  scripts/setup --device installs
# both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(UPDATER_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${UPDATER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATER_TRIPLET}-g++)
# Every object here is built by this one compiler: GCC's notes on the ARM
# parameter passing that changed in GCC 7.1 concern nothing we link.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# CMake leaves this empty when cross compiling; the multiarch library folder
# (/usr/lib/arm-linux-gnueabihf) is searched only with it set.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATER_TRIPLET})
# Never the host's libraries, neither by search nor through pkg-config.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATER_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

set(UPDATER_FLAVOUR device CACHE STRING "platform flavour: bench or device")

# The unit tests run under user-mode emulation (there is no binfmt
# registration to do it implicitly).  The programs are linked statically, so
# qemu needs no ARM sysroot: none is given, and a test that would find
# Debian's armhf libraries by accident cannot.
# UPDATER_UNDER_QEMU tells a test that what user-mode emulation cannot do
# (running a child ARM program, what qemu does not translate) is to be
# skipped.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -E UPDATER_UNDER_QEMU=1)
