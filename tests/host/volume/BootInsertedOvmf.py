#!/usr/bin/env python3
"""Boots Debian's 32-bit OVMF with our database PEIM put in by `kovdb insert --apriori` and shows
that the platform's own PEI Foundation dispatches it: QEMU (TCG) logs the code it translates in
the range of our entry point, and the first instruction it logs there is the entry point at the
address kovdb rebased the TE image for. QEMU is stopped as soon as that is seen.

Usage: BootInsertedOvmf.py KOVDB OVMF_CODE OVMF_VARS FFS [TIMEOUT_SECONDS]
Exit status: 0 pass, 1 fail, 77 skipped (QEMU, OVMF or the firmware build is missing)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77


def te_entry_rva(ffs):
    """The TE section's entry point, as an offset from the TE header: 40 - StrippedSize + RVA."""
    data = open(ffs, "rb").read()
    offset = 32 if data[19] & 0x01 else 24
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        if size < 4:
            break
        if data[offset + 3] == 0x12:
            te = data[offset + 4:offset + size]
            stripped, entry = struct.unpack_from("<HI", te, 6)
            return 40 - stripped + entry
        offset = (offset + size + 3) & ~3
    return None


def main():
    kovdb, code, vars_template, ffs = sys.argv[1:5]
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 60
    qemu = shutil.which("qemu-system-i386")
    for path, what in ((code, "OVMF (ovmf-ia32)"), (vars_template, "OVMF variables (ovmf-ia32)"),
                       (ffs, "the database FFS (make firmware)")):
        if not os.path.exists(path):
            print(f"SKIP: {path} does not exist: {what}")
            return SKIP
    if qemu is None:
        print("SKIP: qemu-system-i386 is not installed (qemu-system-x86)")
        return SKIP
    entry_offset = te_entry_rva(ffs)
    if entry_offset is None:
        print(f"FAIL: {ffs} holds no TE section")
        return 1
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "code.fd")
        run = subprocess.run([kovdb, "insert", code, ffs, "-o", image, "--apriori"],
                             capture_output=True, text=True)
        found = re.search(r"TE rebased to execute at 0x([0-9A-F]+)", run.stdout)
        if run.returncode != 0 or not found:
            print(f"FAIL: kovdb insert exited {run.returncode}: {run.stdout}{run.stderr}")
            return 1
        entry = int(found.group(1), 16) + entry_offset
        variables = os.path.join(work, "vars.fd")
        shutil.copy(vars_template, variables)
        trace = os.path.join(work, "trace.log")
        command = [qemu, "-machine", "q35,smm=on,accel=tcg", "-m", "256", "-nographic",
                   "-no-reboot", "-net", "none", "-monitor", "none",
                   "-global", "driver=cfi.pflash01,property=secure,value=on",
                   "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={image}",
                   "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
                   "-serial", "null", "-d", "in_asm", "-dfilter", f"{entry:#x}+0x40", "-D", trace]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        start = time.monotonic()
        first = None
        try:
            while time.monotonic() - start < limit and process.poll() is None:
                time.sleep(0.2)
                if os.path.exists(trace):
                    addresses = re.findall(r"^0x([0-9a-f]{8}):", open(trace).read(), re.M)
                    if addresses:
                        first = int(addresses[0], 16)
                        break
        finally:
            process.kill()
            process.wait()
        elapsed = time.monotonic() - start
        if first is None:
            print(f"FAIL: QEMU executed nothing at our entry point {entry:#010x} within {elapsed:.1f} s "
                  f"(QEMU: {process.stderr.read().decode(errors='replace')[:400]})")
            return 1
        if first != entry:
            print(f"FAIL: the first code QEMU ran near our entry point is at {first:#010x}, "
                  f"not {entry:#010x}")
            return 1
        print(f"PASS: the platform's PEI Foundation entered our module at {entry:#010x} "
              f"{elapsed:.1f} s after QEMU started")
    return 0


if __name__ == "__main__":
    sys.exit(main())
