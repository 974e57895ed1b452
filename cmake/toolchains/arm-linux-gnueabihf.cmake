# armhf: 32-bit ARM (ILP32, hard float), little-endian.
set(PKT_SM_CROSS_TRIPLE arm-linux-gnueabihf)
set(PKT_SM_CROSS_PROCESSOR arm)
set(PKT_SM_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
