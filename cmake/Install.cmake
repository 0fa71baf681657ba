# The installed tree (make install PREFIX=DIR, cmake --install) and the Debian package built
# from it (make package, CPack):
#   bin/kovdb
#   share/kovdb/firmware/   the images kovdb boots and builds with: the database's volume and FFS
#                           file, the board loaders', probe's and shim's TE images, the DXE
#                           driver's FFS files and the UEFI application (IA-32 and X64)
#   share/kovdb/schema/     the board description schema
#   share/kovdb/examples/   the example families and the consumer module
#   include/kovdb/          the headers a consumer needs, under the paths they include each other
#                           by (-I DIR/include/kovdb; #include "firmware/include/ConfigDatabase.h")
#   share/doc/kovdb/        README, CHANGELOG and the reference pages
# The installed kovdb finds share/kovdb beside its own bin/ (host/support/BuiltFiles.h).
include(GNUInstallDirs)

set(KOV_INSTALL_FIRMWARE_DIR "${PROJECT_SOURCE_DIR}/build/firmware" CACHE PATH
    "The firmware build's output folder, whose images the install takes")
set(KOV_DATA_DESTINATION "${CMAKE_INSTALL_DATADIR}/kovdb")

install(TARGETS kovdb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The images come from the other build (make firmware); an install without them would give a
# kovdb that cannot boot, so it stops instead.
install(CODE "
  if(NOT EXISTS \"${KOV_INSTALL_FIRMWARE_DIR}/KovConfigDatabase.fv\")
    message(FATAL_ERROR \"no firmware images in ${KOV_INSTALL_FIRMWARE_DIR}: build them first (make firmware)\")
  endif()")
install(DIRECTORY "${KOV_INSTALL_FIRMWARE_DIR}/" DESTINATION "${KOV_DATA_DESTINATION}/firmware"
        FILES_MATCHING PATTERN "*.fv" PATTERN "*.ffs" PATTERN "*.te" PATTERN "KovDbDump*.efi")
install(FILES "${PROJECT_SOURCE_DIR}/schema/kovdb-board.schema.json"
        DESTINATION "${KOV_DATA_DESTINATION}/schema")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/" DESTINATION "${KOV_DATA_DESTINATION}/examples")
foreach(header firmware/foundation/PiTypes.h firmware/include/ConfigDatabase.h
               firmware/include/BoardData.h firmware/reader/DatabaseHobReader.h
               firmware/reader/IdentificationHobReader.h)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/${header}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/kovdb/${folder}")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kovdb")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/kovdb"
        FILES_MATCHING PATTERN "*.md")

# The Debian package. kovdb is a 32-bit (i386) program: the package is Architecture i386, so
# its libraries are the i386 packages of the names below, one per NEEDED entry of the binary
# (libc.so.6 and libm.so.6: libc6; libgcc_s.so.1: libgcc-s1; libstdc++.so.6: libstdc++6;
# liblzma.so.5: liblzma5; libcrypto.so.3: libssl3; libunicorn.so.2: libunicorn2); on an amd64 machine that needs the
# i386 architecture (dpkg --add-architecture i386). They are listed, not found by
# dpkg-shlibdeps, which on a multilib machine names lib32stdc++6, the amd64 package of the
# same file, that no i386 package can depend on; the install test checks the list against the
# binary's NEEDED entries. QEMU, the OVMF images and the FAT tools are run as programs, so any
# architecture serves: qemu-system-x86, mtools and the OVMF packages are Multi-Arch foreign or
# all; dosfstools is neither, so its amd64 build is named first (an i386 package's plain
# "dosfstools" would replace the machine's own).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kovdb")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "KovConfigDatabase maintainers <kovdb@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "board configuration database PEIM for IA-32 firmware, booted and inspected off the board")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kovdb builds board modules from board descriptions, puts them into firmware images and\n boots them on an emulated PEI Foundation or on Debian's OVMF under QEMU.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "i386")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 4.2), libstdc++6 (>= 11), liblzma5 (>= 5.1.1alpha+20120614), libssl3 (>= 3.0.0), libunicorn2 (>= 2.0.1), qemu-system-x86, ovmf, ovmf-ia32, mtools, dosfstools:amd64 | dosfstools")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
