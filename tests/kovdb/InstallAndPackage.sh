#!/usr/bin/env bash
# The installed kovdb and its Debian package, as CTest runs them:
#   InstallAndPackage.sh BUILDDIR SOURCEDIR
# Installs BUILDDIR (cmake --install, stripped) into a temporary prefix outside both trees
# (removed at the end), then from another folder there runs the installed kovdb as a user would: a boot of the
# default board (its images and example found in PREFIX/share/kovdb), a family's every SKU, a
# header compiled against the installed headers, and, where QEMU and the OVMF images are
# there, a boot on the real platform; nothing it prints may name the source tree. Then builds
# the package (CPack) and checks its contents (dpkg-deb -c), its architecture and that it
# declares the package of every library the binary needs (its NEEDED entries). Prints the
# installed tree's size and the package's. Skipped (77) without the firmware build.
set -u
build=$1 source=$2
if [ ! -f "$source/build/firmware/KovConfigDatabase.fv" ]; then
  echo "skipped: $source/build/firmware holds no images (make firmware)"
  exit 77
fi
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kovdb-install.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/elsewhere"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/kovdb share/kovdb/firmware/KovConfigDatabase.fv \
            share/kovdb/firmware/KovBoardLoaderPeimFwCfg.te share/kovdb/firmware/KovDbDump.efi \
            share/kovdb/schema/kovdb-board.schema.json share/kovdb/examples/default-board.json \
            include/kovdb/firmware/include/ConfigDatabase.h share/doc/kovdb/kovdb.md; do
  [ -e "$prefix/$file" ] || fail "the installed tree has no $file"
done
kovdb=$prefix/bin/kovdb
cd "$work/elsewhere" || exit 1
run() {
  "$@" >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "$*"; }
  if grep -qF "$source" "$work/out.txt"; then
    cat "$work/out.txt"
    fail "$* names the source tree"
  fi
}
run "$kovdb" boot
grep -q "^Result: PASS" "$work/out.txt" || fail "kovdb boot did not pass"
run "$kovdb" boot "$prefix/share/kovdb/examples/family-board.json" --all-skus
run "$kovdb" header "$prefix/share/kovdb/examples/family-board.json" -o family.h
cat >consumer.cpp <<'UNIT'
#include "firmware/include/ConfigDatabase.h"
#include "family.h"
UINT32 Probe(CONFIG_DATABASE_PPI *Database) {
  UINT32 Size = 0;
  UINT8 Byte = 0;
  Database->GetData(Database, &FAN_CURVE_GUID, &Byte, &Size);
  return Size + SKU_KOVEVB_A2_HAS_ID(2);
}
UNIT
run g++ -m32 -std=c++17 -ffreestanding -Wall -Wextra -Werror -I "$prefix/include/kovdb" -I . \
  -c consumer.cpp -o consumer.o
if command -v qemu-system-i386 >/dev/null && [ -f /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd ]; then
  run "$kovdb" boot --platform qemu --phase pei --timeout 150
  grep -q "^Result: PASS" "$work/out.txt" || fail "kovdb boot --platform qemu did not pass"
fi

(cd "$build" && cpack --config CPackConfig.cmake -B "$work/package") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/kovdb_*_i386.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no kovdb_*_i386.deb"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents.txt"
for file in ./usr/bin/kovdb ./usr/share/kovdb/firmware/KovConfigDatabase.fv \
            ./usr/share/kovdb/firmware/KovConfigDatabasePeim.ffs \
            ./usr/share/kovdb/firmware/KovPlatformProbe.te ./usr/share/kovdb/firmware/KovPmTimerShim.te \
            ./usr/share/kovdb/firmware/KovDbDumpX64.efi ./usr/share/kovdb/firmware/KovDbDriver.ffs \
            ./usr/share/kovdb/firmware/KovDbDriverX64.ffs \
            ./usr/share/kovdb/examples/default-board/display-table.bin \
            ./usr/share/kovdb/schema/kovdb-board.schema.json \
            ./usr/include/kovdb/firmware/foundation/PiTypes.h \
            ./usr/include/kovdb/firmware/reader/DatabaseHobReader.h; do
  grep -qxF "$file" "$work/contents.txt" || fail "the package has no $file"
done
for source in Fixed Io Cmos Pci FwCfg; do
  grep -qxF "./usr/share/kovdb/firmware/KovBoardLoaderPeim$source.te" "$work/contents.txt" ||
    fail "the package has no loader image for $source"
done
[ "$(dpkg-deb -f "$deb" Architecture)" = i386 ] || fail "the package is not Architecture i386"
depends=$(dpkg-deb -f "$deb" Depends)
# The package names Depends gives, one a line (versions, architectures and spaces dropped).
echo "$depends" | tr ',|' '\n\n' | sed 's/(.*//; s/:.*//; s/ //g' >"$work/depends.txt"
# The i386 package of each library the binary links.
declare -A PACKAGE_OF=([libc.so.6]=libc6 [libm.so.6]=libc6 [libgcc_s.so.1]=libgcc-s1
                       [libstdc++.so.6]=libstdc++6 [liblzma.so.5]=liblzma5
                       [libcrypto.so.3]=libssl3
                       [libunicorn.so.2]=libunicorn2)
for needed in $(readelf -d "$prefix/bin/kovdb" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  package=${PACKAGE_OF[$needed]:-}
  [ -n "$package" ] || fail "kovdb needs $needed, which the package's Depends do not cover"
  grep -qxF "$package" "$work/depends.txt" ||
    fail "kovdb needs $needed: Depends has no $package ($depends)"
done
for program in qemu-system-x86 ovmf ovmf-ia32 mtools dosfstools; do
  grep -qxF "$program" "$work/depends.txt" || fail "Depends has no $program"
done
echo "installed tree: $(du -sk "$prefix" | cut -f1) KiB ($(du -sk "$prefix/bin/kovdb" | cut -f1) KiB of it kovdb)"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $depends"
