# aarch64: 64-bit ARM (LP64), little-endian.
set(PKT_SM_CROSS_TRIPLE aarch64-linux-gnu)
set(PKT_SM_CROSS_PROCESSOR aarch64)
set(PKT_SM_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
