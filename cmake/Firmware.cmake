# The firmware image: the module's sources compiled for i686 PE/COFF with the module flags,
# linked into a PE32 with lld-link, then checked, converted to TE, rebased for execution in
# place, wrapped in an FFS file and placed in a firmware volume, by the host tools of the
# native build (KOV_HOST_TOOLS_DIR). Outputs, in KOV_FIRMWARE_OUTPUT_DIR (build/firmware):
#   KovConfigDatabasePeim.efi   the PE32 image, as linked
#   KovConfigDatabasePeim.te    the TE image, rebased to its flash address
#   KovConfigDatabasePeim.ffs   the PEIM file holding that TE image
#   KovConfigDatabase.fv        the firmware volume, at flash address KOV_FV_BASE
#   KovBoardLoaderPeim<Source>.te  the board loader's TE image for each identification source
# The build fails, naming the offender, when an image rule is broken (kov-imagecheck).

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The firmware build needs clang (configure with the \"firmware\" preset, "
                      "which uses cmake/FirmwareToolchain.cmake)")
endif()

set(KOV_FV_BASE "0xFFF00000" CACHE STRING "Flash address at which the firmware volume executes in place")
set(KOV_HOST_TOOLS_DIR "${PROJECT_SOURCE_DIR}/build/debug/tools" CACHE PATH
    "Directory of the native build's image tools (kov-pe2te, kov-rebase, kov-ffs, kov-fv, kov-imagecheck)")
set(KOV_FIRMWARE_OUTPUT_DIR "${PROJECT_SOURCE_DIR}/build/firmware" CACHE PATH
    "Directory of the image files (the native build's image tests read build/firmware)")
# File and section alignment of the PE32: equal, so that raw offsets equal RVAs and the TE image
# executes in place. 4 bytes is the alignment the image's contents need (32-bit words: the
# section table and relocation blocks, the constants), and it is what a PEIM file's data
# alignment (8 bytes, with the 4-byte section header in front of the TE image) guarantees in a
# firmware volume, so the TE image needs no padding to land at its alignment.
set(KOV_IMAGE_ALIGNMENT 4)

foreach(tool kov-pe2te kov-rebase kov-ffs kov-fv kov-imagecheck)
  if(NOT EXISTS "${KOV_HOST_TOOLS_DIR}/${tool}")
    message(FATAL_ERROR "${KOV_HOST_TOOLS_DIR}/${tool} does not exist: build the native tools "
                        "first (make native) or set KOV_HOST_TOOLS_DIR")
  endif()
  string(REPLACE "-" "_" var "${tool}")
  set(${var} "${KOV_HOST_TOOLS_DIR}/${tool}")
endforeach()

option(KOV_FIRMWARE_LTO "Optimise the firmware image across units at link time (smaller image)" ON)
option(KOV_TE_FOLD_RELOCATIONS
       "Fold each TE image's relocation data into the section before it (one section header less)" ON)
set(KOV_PE2TE_FLAGS "")
if(KOV_TE_FOLD_RELOCATIONS)
  set(KOV_PE2TE_FLAGS --fold-relocations)
endif()

# The module flags of the firmware target, applied by kov_module_library (cmake/ModuleFlags.cmake)
# on top of the common module flags: no SSE, MMX or x87 code, optimised for size, no stack
# protector and no stack probes (neither has a runtime here), one section per function and
# constant so that the link drops what is not reached; with KOV_FIRMWARE_LTO the objects are
# LLVM bitcode and lld-link generates the code of the whole module at once.
set(KOV_MODULE_TARGET_FLAGS
  -mno-sse -mno-mmx -mno-x87 -Oz -fno-stack-protector -mno-stack-arg-probe
  -ffunction-sections -fdata-sections -fno-unwind-tables)
if(KOV_FIRMWARE_LTO)
  list(APPEND KOV_MODULE_TARGET_FLAGS -flto)
endif()
# Code generation for size beyond -Oz, for every module of ours: no inlining that grows the code
# (a call is inlined only where that makes the caller smaller), the machine outliner, which
# turns repeated instruction sequences into shared subroutines, and no reordering of blocks for
# speed, which adds branches. They apply where the code is generated: in lld-link with
# link-time optimisation, else in the compiler.
set(KOV_CODEGEN_SIZE_OPTIONS -inline-threshold=0 -enable-machine-outliner
    -disable-block-placement -x86-cmov-converter=false)
set(KOV_LINK_SIZE_FLAGS "")
foreach(option ${KOV_CODEGEN_SIZE_OPTIONS})
  if(KOV_FIRMWARE_LTO)
    list(APPEND KOV_LINK_SIZE_FLAGS /mllvm:${option})
  else()
    list(APPEND KOV_MODULE_TARGET_FLAGS "SHELL:-mllvm ${option}")
  endif()
endforeach()

# Collects the static libraries that the given targets need, themselves included.
function(kov_static_link_closure out)
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The module library (firmware/), the UEFI application last among its folders.
add_subdirectory(firmware)

# kov_firmware_module(NAME <name> ENTRY <symbol> LIBRARIES <targets...>)
# Links one PEIM of ours from module libraries into ${KOV_FIRMWARE_OUTPUT_DIR}/<name>.efi, checks
# its objects and the linked image against the image rules, and converts it to an unrebased TE
# image ${CMAKE_CURRENT_BINARY_DIR}/<name>.unplaced.te (rebased later to where it lands). Leaves
# the link map and the list of archives next to it (<name>.map, <name>.archives) for the size
# report. Every module of ours is linked the same way, with the same flags and rules.
function(kov_firmware_module)
  cmake_parse_arguments(M "" "NAME;ENTRY" "LIBRARIES" ${ARGN})
  kov_static_link_closure(libraries ${M_LIBRARIES})
  set(archives "")
  foreach(library ${libraries})
    list(APPEND archives "$<TARGET_FILE:${library}>")
  endforeach()

  set(obj "${CMAKE_CURRENT_BINARY_DIR}")
  set(out "${KOV_FIRMWARE_OUTPUT_DIR}")
  set(linked "${obj}/${M_NAME}.efi")
  set(efi "${out}/${M_NAME}.efi")
  set(map "${obj}/${M_NAME}.map")
  set(lldmap "${obj}/${M_NAME}.lldmap")
  set(checked "${obj}/${M_NAME}.objects.checked")
  file(MAKE_DIRECTORY "${out}")
  # The archives of the link, for the size report's attribution of code to source units.
  file(GENERATE OUTPUT "${obj}/${M_NAME}.archives" CONTENT "$<JOIN:${archives},\n>\n")

  # Rules on the objects: compiler helper calls, constructors, TLS, writable data. They are
  # checked on the machine code that is linked: the archives before the link, or, with link-time
  # optimisation, the object lld-link generated (kept by /lldsavetemps) right after it. A helper
  # the module does not define also fails the link itself, which names the symbol and its caller.
  # The layout: constants merged into the code section (one section header and its padding
  # less), no debug directory (/timestamp:0 keeps the file reproducible without /Brepro's),
  # and no tail merging of strings, so that every constant is an input section the lld map
  # lists for the image check.
  set(link_flags /nologo /machine:x86 /nodefaultlib
      /subsystem:efi_boot_service_driver /entry:${M_ENTRY}
      /driver /align:${KOV_IMAGE_ALIGNMENT} /filealign:${KOV_IMAGE_ALIGNMENT}
      /fixed:no /dynamicbase /opt:ref /opt:icf /opt:nolldtailmerge /debug:none /timestamp:0
      /merge:.rdata=.text ${KOV_LINK_SIZE_FLAGS} "/map:${map}" "/lldmap:${lldmap}")
  set(objects_check "${kov_imagecheck}" objects --nm "${KOV_LLVM_NM}" --objdump "${KOV_LLVM_OBJDUMP}"
      --stamp "${checked}")
  if(KOV_FIRMWARE_LTO)
    add_custom_command(
      OUTPUT "${linked}" "${map}" "${lldmap}" "${checked}"
      COMMAND "${KOV_LLD_LINK}" ${link_flags} /lldsavetemps "/out:${linked}" ${archives}
      COMMAND ${objects_check} "${linked}.lto.obj"
      DEPENDS ${libraries} "${kov_imagecheck}"
      COMMENT "Linking the PE32 image ${M_NAME}.efi (link-time optimised) and checking its code"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT "${checked}"
      COMMAND ${objects_check} ${archives}
      DEPENDS ${libraries} "${kov_imagecheck}"
      COMMENT "Checking the objects of ${M_NAME} against the image rules"
      VERBATIM)
    add_custom_command(
      OUTPUT "${linked}" "${map}" "${lldmap}"
      COMMAND "${KOV_LLD_LINK}" ${link_flags} "/out:${linked}" ${archives}
      DEPENDS ${libraries} "${checked}"
      COMMENT "Linking the PE32 image ${M_NAME}.efi"
      VERBATIM)
  endif()

  add_custom_command(
    OUTPUT "${efi}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${linked}" "${efi}"
    DEPENDS "${linked}" "${checked}"
    VERBATIM)

  # Rules on the linked image: headers, sections, what its code section holds (the lld map
  # tells the constants merged into it from the code), and the disassembly of its code.
  add_custom_command(
    OUTPUT "${obj}/${M_NAME}.image.checked"
    COMMAND "${kov_imagecheck}" image --objdump "${KOV_LLVM_OBJDUMP}" --map "${lldmap}"
            --stamp "${obj}/${M_NAME}.image.checked" "${efi}"
    DEPENDS "${efi}" "${lldmap}" "${kov_imagecheck}"
    COMMENT "Checking ${M_NAME}.efi against the image rules"
    VERBATIM)

  add_custom_command(
    OUTPUT "${obj}/${M_NAME}.unplaced.te"
    COMMAND "${kov_pe2te}" ${KOV_PE2TE_FLAGS} "${efi}" -o "${obj}/${M_NAME}.unplaced.te"
    DEPENDS "${efi}" "${obj}/${M_NAME}.image.checked" "${kov_pe2te}"
    COMMENT "Converting ${M_NAME}.efi to TE"
    VERBATIM)
endfunction()

kov_firmware_module(NAME KovConfigDatabasePeim ENTRY ConfigDatabasePeimEntry LIBRARIES kov_database)
# The board loader: one image per identification source, KovBoardLoaderPeim<Source>.te, each
# compiled from firmware/board-loader/BoardLoader.cpp for its source alone (KOV_BOARD_LOADER_SOURCES, the bit
# 1 << BOARD_ID_SOURCE_*), so that each carries only its source's code, and for the versions of
# board data kovdb writes for that source (KOV_BOARD_LOADER_VERSIONS, the bit 1 << version): 3,
# and for the fixed source's image also 1. kovdb board takes the image of the description's
# source.
set(KOV_BOARD_LOADER_IMAGE_SOURCES Fixed Io Cmos Pci FwCfg)
set(KOV_BOARD_LOADER_IMAGES "")
set(bit 1)
foreach(source ${KOV_BOARD_LOADER_IMAGE_SOURCES})
  kov_module_library(kov_board_loader_${source} ${PROJECT_SOURCE_DIR}/firmware/board-loader/BoardLoader.cpp)
  if(source STREQUAL "Fixed")
    set(versions 0xAu)
  else()
    set(versions 0x8u)
  endif()
  target_compile_definitions(kov_board_loader_${source} PRIVATE KOV_BOARD_LOADER_SOURCES=${bit}u
                             KOV_BOARD_LOADER_VERSIONS=${versions})
  target_link_libraries(kov_board_loader_${source} PUBLIC kov_foundation)
  kov_firmware_module(NAME KovBoardLoaderPeim${source} ENTRY BoardLoaderPeimEntry
                      LIBRARIES kov_board_loader_${source})
  list(APPEND KOV_BOARD_LOADER_IMAGES KovBoardLoaderPeim${source})
  math(EXPR bit "${bit} * 2")
endforeach()
# For the figures only (make bench), never taken by kovdb board: the fixed source's image as it
# read versions 1 and 2 before version 3, so that both versions' costs are measured side by side.
kov_module_library(kov_board_loader_FixedV2 ${PROJECT_SOURCE_DIR}/firmware/board-loader/BoardLoader.cpp)
target_compile_definitions(kov_board_loader_FixedV2 PRIVATE KOV_BOARD_LOADER_SOURCES=1u
                           KOV_BOARD_LOADER_VERSIONS=0x6u)
target_link_libraries(kov_board_loader_FixedV2 PUBLIC kov_foundation)
kov_firmware_module(NAME KovBoardLoaderPeimFixedV2 ENTRY BoardLoaderPeimEntry
                    LIBRARIES kov_board_loader_FixedV2)
list(APPEND KOV_BOARD_LOADER_IMAGES KovBoardLoaderPeimFixedV2)

set(obj "${CMAKE_CURRENT_BINARY_DIR}")
set(out "${KOV_FIRMWARE_OUTPUT_DIR}")

# PE32 -> TE -> (where it lands in the volume) -> rebased TE -> FFS -> FV. The TE header's
# flash address depends only on the layout of the file and the volume, so a first FFS file made
# from the unrebased TE image tells it; kov-fv then refuses a TE image not rebased to it.
add_custom_command(
  OUTPUT "${obj}/te-address.txt"
  COMMAND "${kov_ffs}" "${obj}/KovConfigDatabasePeim.unplaced.te"
          -o "${obj}/KovConfigDatabasePeim.unplaced.ffs"
  COMMAND "${kov_fv}" --base "${KOV_FV_BASE}" --te-address-out "${obj}/te-address.txt"
          "${obj}/KovConfigDatabasePeim.unplaced.ffs"
  DEPENDS "${obj}/KovConfigDatabasePeim.unplaced.te" "${kov_ffs}" "${kov_fv}"
  COMMENT "Laying out the firmware volume at ${KOV_FV_BASE}"
  VERBATIM)

add_custom_command(
  OUTPUT "${out}/KovConfigDatabasePeim.te"
  COMMAND "${kov_rebase}" "${obj}/KovConfigDatabasePeim.unplaced.te"
          --address-file "${obj}/te-address.txt" -o "${out}/KovConfigDatabasePeim.te"
  DEPENDS "${obj}/KovConfigDatabasePeim.unplaced.te" "${obj}/te-address.txt" "${kov_rebase}"
  COMMENT "Rebasing the TE image to execute in place"
  VERBATIM)

add_custom_command(
  OUTPUT "${out}/KovConfigDatabasePeim.ffs"
  COMMAND "${kov_ffs}" "${out}/KovConfigDatabasePeim.te" -o "${out}/KovConfigDatabasePeim.ffs"
  DEPENDS "${out}/KovConfigDatabasePeim.te" "${kov_ffs}"
  COMMENT "Building the PEIM file KovConfigDatabasePeim.ffs"
  VERBATIM)

add_custom_command(
  OUTPUT "${out}/KovConfigDatabase.fv"
  COMMAND "${kov_fv}" --base "${KOV_FV_BASE}" -o "${out}/KovConfigDatabase.fv"
          "${out}/KovConfigDatabasePeim.ffs"
  DEPENDS "${out}/KovConfigDatabasePeim.ffs" "${kov_fv}"
  COMMENT "Building the firmware volume KovConfigDatabase.fv"
  VERBATIM)

# The board loader's TE images stay unplaced: kovdb board wraps one with a board's data into an
# FFS file, and whoever places that file (a dispatcher, kovdb insert) rebases it to where it
# lands.
set(firmware_outputs "${out}/KovConfigDatabase.fv")
foreach(name ${KOV_BOARD_LOADER_IMAGES})
  add_custom_command(
    OUTPUT "${out}/${name}.te"
    COMMAND "${CMAKE_COMMAND}" -E copy "${obj}/${name}.unplaced.te" "${out}/${name}.te"
    DEPENDS "${obj}/${name}.unplaced.te"
    COMMENT "Copying the board loader's TE image ${name}.te"
    VERBATIM)
  list(APPEND firmware_outputs "${out}/${name}.te")
endforeach()

add_custom_target(firmware_image ALL DEPENDS ${firmware_outputs})

# The real platform's modules: the probe, the PM timer shim and the tests' fault module. Their
# TE images stay unrebased (KovPlatformProbe.te, KovPmTimerShim.te, KovFaultPeim.te): they only run from a volume that a firmware image
# tool places them in, and it rebases each to where it lands.
kov_firmware_module(NAME KovPlatformProbe ENTRY PlatformProbeEntry LIBRARIES kov_probe)
kov_firmware_module(NAME KovPmTimerShim ENTRY PmTimerShimEntry LIBRARIES kov_pm_timer_shim)
kov_firmware_module(NAME KovFaultPeim ENTRY FaultPeimEntry LIBRARIES kov_fault_peim)
set(platform_modules "")
foreach(name KovPlatformProbe KovPmTimerShim KovFaultPeim)
  add_custom_command(
    OUTPUT "${out}/${name}.te"
    COMMAND "${CMAKE_COMMAND}" -E copy "${obj}/${name}.unplaced.te" "${out}/${name}.te"
    DEPENDS "${obj}/${name}.unplaced.te"
    VERBATIM)
  list(APPEND platform_modules "${out}/${name}.te")
endforeach()
add_custom_target(platform_modules ALL DEPENDS ${platform_modules})
