#!/usr/bin/env python3
"""Puts our database PEIM into Debian's 32-bit OVMF code image with `kovdb insert --apriori` and
reads the result back with UEFIExtract (uefitool-cli), a parser written independently of ours:
it must parse the whole image without a complaint, list the PEIM in the PEI volume with valid
header and data checksums, and see its TE image based exactly where the volume's run address
and the file's offset put the TE header. Then the refusals of kovdb: the same file again, and a
truncated image, exit 2 with a message and write nothing.

Usage: CheckInsertWithUefiExtract.py KOVDB OVMF_CODE FFS
Exit status: 0 pass, 1 fail, 77 skipped (OVMF or the firmware build is missing)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image"))
from UefiExtract import file_info, report as uefiextract_report  # noqa: E402

SKIP = 77
GUID = "2C181BE1-8BAC-4433-873C-E5074CB5A723"
APRIORI = "1B45CC0A-156A-428A-AF62-49864DA0E6E6"


def main():
    kovdb, ovmf, ffs = sys.argv[1:4]
    for path, what in ((ovmf, "the OVMF image (package ovmf-ia32)"),
                       (ffs, "the database FFS (make firmware)")):
        if not os.path.exists(path):
            print(f"SKIP: {path} does not exist: {what}")
            return SKIP
    tool = shutil.which("UEFIExtract")
    if tool is None:
        print("FAIL: UEFIExtract is not installed (uefitool-cli)")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out.fd")
        run = subprocess.run([kovdb, "insert", ovmf, ffs, "-o", out, "--apriori"],
                             capture_output=True, text=True)
        if run.returncode != 0 or not os.path.exists(out):
            print(f"FAIL: kovdb insert exited {run.returncode}: {run.stdout}{run.stderr}")
            return 1
        print(run.stdout, end="")
        runs_at = re.search(r"^Runs at: 0x([0-9A-F]+)", run.stdout, re.M)
        te_at = re.search(r"TE rebased to execute at 0x([0-9A-F]+)", run.stdout)
        if not runs_at or not te_at:
            print("FAIL: kovdb insert printed no run address or TE address")
            return 1
        runs_at, te_at = int(runs_at.group(1), 16), int(te_at.group(1), 16)
        if os.path.getsize(out) != os.path.getsize(ovmf):
            failures.append("the output's size differs from the image's")

        parsed, text, rows = uefiextract_report(tool, out, work)
        if text is None:
            print("FAIL: UEFIExtract wrote no report")
            return 1
        if parsed.stdout.strip():
            failures.append(f"UEFIExtract complains while parsing:\n{parsed.stdout}")
        # The PEIM sits in the volume that holds the PEI core, after it.
        volume_of = None
        files = {}
        for row in rows:
            if len(row) >= 6 and row[0] == "Volume":
                volume_of = row[5]
            if len(row) >= 6 and row[0] == "File":
                files.setdefault(volume_of, []).append(row)
        pei = [v for v, fs in files.items() if any(r[1] == "PEI core" for r in fs)]
        if len(pei) != 1:
            failures.append(f"UEFIExtract finds {len(pei)} volumes holding a PEI core")
        else:
            names = [r[5] for r in files[pei[0]]]
            if not any(GUID in n for n in names):
                failures.append(f"the PEI volume lists no {GUID}: {names}")
            if not any(APRIORI in n for n in names):
                failures.append("the PEI volume lists no apriori file")

        info = file_info(tool, out, GUID, "FF", work)
        for checksum in ("Header checksum", "Data checksum"):
            if not re.search(checksum + r": [0-9A-F]+h, valid", info):
                failures.append(f"UEFIExtract does not report a valid {checksum.lower()}")
        file_offset = re.search(r"^Offset: ([0-9A-F]+)h", info, re.M)
        te_info = info[info.find("Subtype: TE image"):] if "Subtype: TE image" in info else ""
        te_offset = re.search(r"^Offset: ([0-9A-F]+)h", te_info, re.M)
        adjusted = re.search(r"Adjusted image base: ([0-9A-F]+)h", te_info)
        if not (file_offset and te_offset and adjusted):
            failures.append(f"UEFIExtract gives no offsets or base for the TE image:\n{info}")
        else:
            header = runs_at + int(file_offset.group(1), 16) + int(te_offset.group(1), 16) + 4
            base = int(adjusted.group(1), 16)
            if base != header or base != te_at:
                failures.append(f"UEFIExtract sees the TE based for its header at {base:#x}; it lies "
                                f"at {header:#x} (run address {runs_at:#x}); kovdb said {te_at:#x}")

        # Refusals: exit 2, a message naming the volume, and no output file.
        again = os.path.join(work, "again.fd")
        run = subprocess.run([kovdb, "insert", out, ffs, "-o", again], capture_output=True, text=True)
        if run.returncode != 2 or os.path.exists(again) or "already holds a file " + GUID not in run.stderr:
            failures.append(f"inserting the file twice: exit {run.returncode}, {run.stderr!r}")
        cut = os.path.join(work, "cut.fd")
        with open(ovmf, "rb") as source, open(cut, "wb") as target:
            target.write(source.read(0x200000))
        run = subprocess.run([kovdb, "insert", cut, ffs, "-o", again], capture_output=True, text=True)
        if run.returncode != 2 or os.path.exists(again) or "runs past the end" not in run.stderr:
            failures.append(f"a truncated image: exit {run.returncode}, {run.stderr!r}")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("PASS: UEFIExtract reads the inserted PEIM where kovdb put it")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
