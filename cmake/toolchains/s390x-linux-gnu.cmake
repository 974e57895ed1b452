# s390x: IBM Z, 64-bit (LP64), big-endian.
set(PKT_SM_CROSS_TRIPLE s390x-linux-gnu)
set(PKT_SM_CROSS_PROCESSOR s390x)
set(PKT_SM_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
