# Shared part of the cross toolchain files: Debian's cross compilers for
# PKT_SM_CROSS_TRIPLE, its target libraries under /usr/<triple>, and
# qemu-user to run what is built. Included by one small file per target,
# which sets PKT_SM_CROSS_TRIPLE, PKT_SM_CROSS_PROCESSOR and PKT_SM_CROSS_QEMU.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PKT_SM_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${PKT_SM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PKT_SM_CROSS_TRIPLE}-g++)

set(PKT_SM_CROSS_ROOT /usr/${PKT_SM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${PKT_SM_CROSS_ROOT})
# Programs run on the build machine; libraries and headers must be the
# target's own, never the host's copies of the same names.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked up under the target root first, then on the build
# machine, so that header-only packages installed for every architecture
# (nlohmann_json's config under /usr/share/cmake) are found. Binary
# packages stay out: their configs sit under lib/<multiarch triple>/, and
# CMAKE_LIBRARY_ARCHITECTURE is the target's triple, not the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest, gtest_discover_tests and the tests that start programs run every
# target binary through qemu-user; -L points it at the target's loader and
# libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PKT_SM_CROSS_QEMU} -L ${PKT_SM_CROSS_ROOT})
