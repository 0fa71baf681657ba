#!/usr/bin/env python3
"""Checks the firmware PE32 image with python3-pefile, a parser written independently of ours:
machine, subsystem, section flags and base relocations; then checks that our TE image holds
every relocated word of the PE32 shifted by the one rebase distance (pefile's relocation list
against our rebase).

Usage: CheckPe32WithPefile.py FIRMWARE_DIR
Exit status: 0 pass, 1 fail, 77 skipped (the image is not built)."""
import os
import struct
import sys

SKIP = 77


def main():
    firmware = sys.argv[1]
    efi = os.path.join(firmware, "KovConfigDatabasePeim.efi")
    te_path = os.path.join(firmware, "KovConfigDatabasePeim.te")
    if not (os.path.exists(efi) and os.path.exists(te_path)):
        print(f"SKIP: {efi} or {te_path} does not exist: build the firmware image first (make firmware)")
        return SKIP
    try:
        import pefile
    except ImportError:
        print("FAIL: python3-pefile is not installed (scripts/install-deps.sh installs it)")
        return 1

    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)

    pe = pefile.PE(efi)
    check(pe.FILE_HEADER.Machine == 0x14C, f"machine {pe.FILE_HEADER.Machine:#x} is not i386")
    check(pe.OPTIONAL_HEADER.Magic == 0x10B, "not a PE32 optional header")
    check(pe.OPTIONAL_HEADER.Subsystem == 11,
          f"subsystem {pe.OPTIONAL_HEADER.Subsystem} is not EFI boot service driver (11)")
    check(pe.OPTIONAL_HEADER.FileAlignment == pe.OPTIONAL_HEADER.SectionAlignment,
          "file alignment differs from section alignment")
    check(not hasattr(pe, "DIRECTORY_ENTRY_IMPORT"), "the image has an import table")
    check(not hasattr(pe, "DIRECTORY_ENTRY_TLS"), "the image has a TLS directory")
    write = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
    bss = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_CNT_UNINITIALIZED_DATA"]
    execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
    code_sections = 0
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        check(not section.Characteristics & write, f"section {name} is writable")
        check(not section.Characteristics & bss, f"section {name} holds uninitialised data")
        check(section.PointerToRawData == section.VirtualAddress,
              f"section {name}: raw offset differs from its RVA")
        if section.Characteristics & execute:
            code_sections += 1
    check(code_sections >= 1, "no executable section")

    relocations = []
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for entry in block.entries:
            if entry.type == 0:
                continue
            check(entry.type == 3, f"relocation type {entry.type} at RVA {entry.rva:#x} is not HIGHLOW")
            relocations.append(entry.rva)
    check(len(relocations) > 0, "the image has no base relocations")
    for rva in relocations:
        check(pe.get_section_by_rva(rva) is not None, f"relocation at RVA {rva:#x} is outside every section")

    # Our TE image: a byte at RVA r lies at r - StrippedSize + 40; every relocated word moved by
    # the same distance, every other byte of the sections is unchanged.
    te = open(te_path, "rb").read()
    signature, machine, count, subsystem, stripped, entry, base_of_code, image_base = struct.unpack_from(
        "<2sHBBHIIQ", te, 0)
    check(signature == b"VZ", "the TE image has no VZ signature")
    check(machine == pe.FILE_HEADER.Machine and subsystem == 11,
          "TE header fields differ from the PE32 headers")
    # The TE section table: the PE32's headers, or with .reloc folded into the section before
    # it, which then ends where .reloc ended.
    check(count in (len(pe.sections), len(pe.sections) - 1), f"the TE image has {count} sections")
    table = te[40:40 + 40 * count]
    for index in range(count):
        header = table[40 * index:40 * index + 40]
        original = pe.sections[index].__pack__()
        if index == count - 1 and count < len(pe.sections):
            reloc = pe.sections[-1]
            check(reloc.Name.rstrip(b"\0") == b".reloc", "a section other than .reloc was folded")
            last = pe.sections[index]
            size, raw = struct.unpack_from("<I", header, 8)[0], struct.unpack_from("<I", header, 16)[0]
            check(size == reloc.VirtualAddress + reloc.Misc_VirtualSize - last.VirtualAddress and
                  raw == reloc.PointerToRawData + reloc.SizeOfRawData - last.PointerToRawData,
                  "the section holding the folded relocations does not end where .reloc ended")
            check(header[:8] + header[12:16] + header[20:] == original[:8] + original[12:16] + original[20:],
                  "the section holding the folded relocations changed more than its sizes")
        else:
            check(header == original, f"TE section header {index} differs from the PE32's")
    check(stripped + 40 * count == min(s.VirtualAddress for s in pe.sections),
          "the TE image leaves a gap between its section table and the first section")
    check(entry == pe.OPTIONAL_HEADER.AddressOfEntryPoint and base_of_code == pe.OPTIONAL_HEADER.BaseOfCode,
          "TE entry point or base of code differ from the PE32")
    delta = (image_base - pe.OPTIONAL_HEADER.ImageBase) & 0xFFFFFFFF
    raw = pe.__data__
    relocated = set()
    for rva in relocations:
        original = struct.unpack_from("<I", raw, rva)[0]
        moved = struct.unpack_from("<I", te, rva - stripped + 40)[0]
        check(moved == (original + delta) & 0xFFFFFFFF,
              f"word at RVA {rva:#x}: {moved:#x} in the TE image, expected {original:#x} + {delta:#x}")
        relocated.update(range(rva, rva + 4))
    first = min(s.VirtualAddress for s in pe.sections)
    for rva in range(first, len(raw)):
        if rva not in relocated and raw[rva] != te[rva - stripped + 40]:
            failures.append(f"byte at RVA {rva:#x} changed between the PE32 and the TE image")
            break

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"pefile: machine i386, subsystem 11, {len(pe.sections)} sections read-only, "
          f"{len(relocations)} HIGHLOW relocations, all shifted by {delta:#x} in the TE image")
    return 0


if __name__ == "__main__":
    sys.exit(main())
