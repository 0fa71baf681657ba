#!/usr/bin/env python3
"""Checks the firmware volume with UEFIExtract (uefitool-cli), a parser written independently of
ours: it must parse the volume with valid checksums, find the PEIM by its GUID with its UI name,
depex and TE sections, report the TE image based at the flash address where it lies, and the TE
section body it extracts must equal our .te file byte for byte.

Usage: CheckFvWithUefiExtract.py FIRMWARE_DIR FV_BASE
Exit status: 0 pass, 1 fail, 77 skipped (the image is not built)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

from UefiExtract import file_info, report as uefiextract_report

SKIP = 77
GUID = "2C181BE1-8BAC-4433-873C-E5074CB5A723"
UI_NAME = "KovConfigDatabasePeim"


def main():
    firmware, fv_base = sys.argv[1], int(sys.argv[2], 0)
    fv = os.path.join(firmware, "KovConfigDatabase.fv")
    te_path = os.path.join(firmware, "KovConfigDatabasePeim.te")
    if not (os.path.exists(fv) and os.path.exists(te_path)):
        print(f"SKIP: {fv} or {te_path} does not exist: build the firmware image first (make firmware)")
        return SKIP
    tool = shutil.which("UEFIExtract")
    if tool is None:
        print("FAIL: UEFIExtract is not installed (uefitool-cli; scripts/install-deps.sh installs it)")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "volume.fv")
        shutil.copy(fv, image)

        _, report, rows = uefiextract_report(tool, image, work)
        if report is None:
            print("FAIL: UEFIExtract wrote no report")
            return 1
        files = [row for row in rows if len(row) >= 6 and row[0] == "File"]
        # The name column is "-- GUID | UI name".
        if not any(row[1] == "PEI module" and GUID in row[5] and UI_NAME in row[6:] for row in files):
            failures.append(f"the report lists no PEI module {GUID} named {UI_NAME}:\n{report}")
        sections = [row[1] for row in rows if len(row) >= 6 and row[0] == "Section"]
        for wanted in ("PEI dependency", "TE image", "UI"):
            if wanted not in sections:
                failures.append(f"the report lists no {wanted} section")
        if not any(row[0] == "Volume" and row[1] == "FFSv2" for row in rows if len(row) >= 2):
            failures.append("the report lists no FFSv2 volume")

        body_dir = os.path.join(work, "te")
        result = subprocess.run([tool, image, GUID, "-o", body_dir, "-m", "body", "-t", "12"],
                                cwd=work, capture_output=True, text=True)
        body = os.path.join(body_dir, "body.bin")
        if result.returncode != 0 or not os.path.exists(body):
            failures.append(f"UEFIExtract did not extract the TE section of {GUID} "
                            f"(status {result.returncode}): {result.stdout}{result.stderr}")
        elif open(body, "rb").read() != open(te_path, "rb").read():
            failures.append("the TE section UEFIExtract extracted differs from KovConfigDatabasePeim.te")

        info = file_info(tool, image, GUID, "FF", work)
        for checksum in ("Header checksum", "Data checksum"):
            if not re.search(checksum + r": [0-9A-F]+h, valid", info):
                failures.append(f"UEFIExtract does not report a valid {checksum.lower()} for the file")
        te_info = info[info.find("Subtype: TE image"):] if "Subtype: TE image" in info else ""
        base = re.search(r"^Base: ([0-9A-F]+)h", te_info, re.M)
        adjusted = re.search(r"Adjusted image base: ([0-9A-F]+)h", te_info)
        if not base or not adjusted:
            failures.append(f"UEFIExtract reports no base for the TE section:\n{info}")
        else:
            te_address = fv_base + int(base.group(1), 16) + 4  # after the 4-byte section header
            if int(adjusted.group(1), 16) != te_address:
                failures.append(f"UEFIExtract sees the TE image based for {adjusted.group(1)}h, "
                                f"but its header lies at {te_address:08X}h in flash")

        subprocess.run([tool, image, "dump"], cwd=work, capture_output=True, text=True)
        volume_info = ""
        for root, _, names in os.walk(image + ".dump"):
            if "info.txt" in names:
                text = open(os.path.join(root, "info.txt")).read()
                if "Subtype: FFSv2" in text:
                    volume_info = text
        if not re.search(r"Checksum: [0-9A-F]+h, valid", volume_info):
            failures.append("UEFIExtract does not report a valid volume header checksum")
        if "Erase polarity: 1" not in volume_info:
            failures.append("UEFIExtract does not report erase polarity 1")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print(f"UEFIExtract: volume and file checksums valid, {GUID} ({UI_NAME}) found, TE section "
          f"identical to our .te and based at its flash address")
    return 0


if __name__ == "__main__":
    sys.exit(main())
