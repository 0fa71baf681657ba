# Toolchain of the firmware image: clang for i686-pc-windows-msvc (PE/COFF objects, the PI
# calling convention of IA-32), LLVM's archiver, and lld-link for the PE32 link, which
# cmake/Firmware.cmake runs itself. Nothing from the host's C or C++ runtime is used.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KOV_FIRMWARE_TARGET i686-pc-windows-msvc)

find_program(KOV_CLANG NAMES clang clang-14 REQUIRED)
find_program(KOV_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(KOV_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(KOV_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)
find_program(KOV_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(KOV_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(KOV_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)

set(CMAKE_C_COMPILER ${KOV_CLANG})
set(CMAKE_CXX_COMPILER ${KOV_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${KOV_FIRMWARE_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KOV_FIRMWARE_TARGET})
# CMake has no platform rules for an MSVC-compatible clang on a Generic system, so it would not
# pass the target itself: give it in the initial flags (the module flags live in
# cmake/ModuleFlags.cmake and cmake/Firmware.cmake).
set(CMAKE_C_FLAGS_INIT "--target=${KOV_FIRMWARE_TARGET}")
set(CMAKE_CXX_FLAGS_INIT "--target=${KOV_FIRMWARE_TARGET}")
set(CMAKE_AR ${KOV_LLVM_AR} CACHE FILEPATH "Archiver of the firmware objects")
set(CMAKE_RANLIB ${KOV_LLVM_RANLIB} CACHE FILEPATH "Archive indexer of the firmware objects")

# The compiler checks build a static library: there is no runtime to link a test program with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
