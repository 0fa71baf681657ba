#!/usr/bin/env python3
"""Checks a board module made by `kovdb board` with UEFIExtract (uefitool-cli), a parser written
independently of ours. The FFS file is put into a minimal firmware volume built here (UEFIExtract
reads volumes, not bare files); UEFIExtract must then find the PEI module by its GUID with its UI
name, parse its PEI dependency expression (PUSH of the database PPI GUID, END), list the TE, raw
and UI sections, and the TE and raw section bodies it extracts must equal the loader's TE image
and the board data that `kovdb dump --json` locates in the file, byte for byte.

Usage: CheckBoardModuleWithUefiExtract.py KOVDB BOARD.json FIRMWARE_DIR
Exit status: 0 pass, 1 fail, 77 skipped (the loader image is not built)."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "image"))
from UefiExtract import file_info, report as uefiextract_report  # noqa: E402

SKIP = 77
UI_NAME = "KovBoardLoaderPeim"
DATABASE_PPI = "C1176733-159F-42D5-BCB9-320660B17310"
FFS2 = bytes.fromhex("78E58C8C3D8A1C4F9935896185C32DD3")
GIVEN_GUID = "0B0A2D11-2233-4455-8677-8899AABBCCDD"


def volume_around(ffs):
    """A firmware volume (FFS2, erase polarity 1, 4 KiB blocks) holding the one file."""
    header_length = 56 + 16
    length = (header_length + len(ffs) + 0xFFF) // 0x1000 * 0x1000
    header = bytearray(header_length)
    header[16:32] = FFS2
    struct.pack_into("<Q", header, 32, length)
    header[40:44] = b"_FVH"
    struct.pack_into("<IHHHBB", header, 44, 0x00000C06, header_length, 0, 0, 0, 2)
    struct.pack_into("<IIII", header, 56, length // 0x1000, 0x1000, 0, 0)
    checksum = (-sum(struct.unpack_from("<%dH" % (header_length // 2), header))) & 0xFFFF
    struct.pack_into("<H", header, 50, checksum)
    body = bytes(header) + ffs
    return body + b"\xff" * (length - len(body))


def main():
    kovdb, board, firmware = sys.argv[1], sys.argv[2], sys.argv[3]
    loader = os.path.join(firmware, "KovBoardLoaderPeimFixed.te")
    if not os.path.exists(loader):
        print(f"SKIP: {loader} does not exist: build the firmware image first (make firmware)")
        return SKIP
    tool = shutil.which("UEFIExtract")
    if tool is None:
        print("FAIL: UEFIExtract is not installed (uefitool-cli; scripts/install-deps.sh installs it)")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as work:
        ffs_path = os.path.join(work, "board.ffs")
        made = subprocess.run([kovdb, "board", board, "-o", ffs_path, "--loader", loader,
                               "--guid", GIVEN_GUID], capture_output=True, text=True)
        if made.returncode != 0:
            print(f"FAIL: kovdb board exited {made.returncode}: {made.stderr}")
            return 1
        dumped = subprocess.run([kovdb, "dump", ffs_path, "--json"], capture_output=True, text=True)
        if dumped.returncode != 0:
            print(f"FAIL: kovdb dump exited {dumped.returncode}: {dumped.stderr}")
            return 1
        document = json.loads(dumped.stdout)["boardModule"]
        ffs = open(ffs_path, "rb").read()
        board_data = ffs[document["board"]["offset"]:document["board"]["offset"] + document["board"]["size"]]

        image = os.path.join(work, "volume.fv")
        open(image, "wb").write(volume_around(ffs))
        _, report, rows = uefiextract_report(tool, image, work)
        if report is None:
            print("FAIL: UEFIExtract wrote no report")
            return 1
        files = [row for row in rows if len(row) >= 6 and row[0] == "File"]
        if not any(row[1] == "PEI module" and GIVEN_GUID in row[5] and UI_NAME in row[6:] for row in files):
            failures.append(f"the report lists no PEI module {GIVEN_GUID} named {UI_NAME}:\n{report}")
        sections = [row[1] for row in rows if len(row) >= 6 and row[0] == "Section"]
        for wanted in ("PEI dependency", "TE image", "Raw", "UI"):
            if wanted not in sections:
                failures.append(f"the report lists no {wanted} section:\n{report}")

        for section_type, expected, what in (("12", open(loader, "rb").read(), "the loader's TE image"),
                                             ("19", board_data, "the board data")):
            out = os.path.join(work, "body" + section_type)
            result = subprocess.run([tool, image, GIVEN_GUID, "-o", out, "-m", "body", "-t", section_type],
                                    cwd=work, capture_output=True, text=True)
            body = os.path.join(out, "body.bin")
            if result.returncode != 0 or not os.path.exists(body):
                failures.append(f"UEFIExtract did not extract section type {section_type}h: "
                                f"{result.stdout}{result.stderr}")
            elif open(body, "rb").read() != expected:
                failures.append(f"the section of type {section_type}h UEFIExtract extracted differs "
                                f"from {what}")

        info = file_info(tool, image, GIVEN_GUID, "1B", work, errors="replace")
        if f"PUSH {DATABASE_PPI}" not in info.upper() or "END" not in info:
            failures.append(f"UEFIExtract does not parse the depex as PUSH {DATABASE_PPI} END:\n{info}")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"UEFIExtract: board module {GIVEN_GUID} ({UI_NAME}) found with its depex "
          f"PUSH {DATABASE_PPI} END; TE and raw sections identical to the loader image and the "
          f"board data ({len(board_data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
