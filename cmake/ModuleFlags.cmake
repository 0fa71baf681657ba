# The one place where the module's compile flags are set. Every source under firmware/ is
# freestanding: no exceptions, no RTTI, no standard library beyond the compiler's freestanding
# headers, no floating point.
# kov_module_library(<name> <sources...>) makes a static library of module sources
# with these flags, for the native 32-bit build and for the firmware build alike.

set(KOV_MODULE_COMMON_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)

function(kov_module_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KOV_MODULE_COMMON_FLAGS} ${KOV_MODULE_TARGET_FLAGS})
endfunction()
