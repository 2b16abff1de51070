# Cross build for the appliance's architecture: 32-bit ARM, hard float.
# Uses Debian's cross compiler and the multiarch armhf -dev packages that
# `scripts/setup.sh --armhf` installs. Test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(XETO_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${XETO_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${XETO_TRIPLE}-g++)

# Libraries and headers come from the multiarch directories of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${XETO_TRIPLE} /usr/lib/${XETO_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_LIBRARY_ARCHITECTURE ${XETO_TRIPLE})

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${XETO_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The multiarch armhf libraries live below / (forked children crash under
# qemu-arm with -L /usr/${XETO_TRIPLE}).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# GCC notes every std::vector<...>::iterator argument whose ARM passing
# changed in GCC 7.1; nothing here crosses that ABI boundary.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
