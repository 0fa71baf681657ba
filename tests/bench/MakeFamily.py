#!/usr/bin/env python3
"""Writes a board family description, for scale runs of `kovdb boot --all-skus`.

    tests/bench/MakeFamily.py SKUS BLOBS [OUT.json] [--bytes N] [--source cmos|fw-cfg]

SKUS SKUs of BLOBS blobs each: BLOBS defaults of N bytes (default 16) with distinct GUIDs, and
SKU i (IDs i, value 0x100 + i) replaces default i % BLOBS with bytes of its own, so every SKU
stores BLOBS blobs and the pool holds BLOBS + SKUS entries. Identified by CMOS offset 0x52
(mask as wide as the IDs need plus one more bit, so one ID is left unclaimed) or by fw_cfg.
Without OUT the description goes to stdout.
"""
import argparse
import json
import sys


def payload(seed, size):
    return bytes((seed * 13 + offset * 7) & 0xFF for offset in range(size)).hex()


def family(skus, blobs, size, source):
    bits = max(1, skus.bit_length())
    if source == "cmos":
        identify = {"source": "cmos", "offset": "0x52", "mask": "0x%X" % ((1 << bits) - 1)}
    else:
        identify = {"source": "fw-cfg", "file": "opt/kov/board-id"}
    defaults = [{"label": "blob-%d" % index,
                 "guid": "%08X-0000-4000-8000-%012X" % (index + 1, index + 1),
                 "hex": payload(index, size)} for index in range(blobs)]
    entries = []
    for sku in range(skus):
        replaced = sku % blobs
        entries.append({"ids": [sku], "value": "0x%X" % (0x100 + sku), "name": "Sku-%d" % sku,
                        "blobs": [dict(defaults[replaced], hex=payload(1000 + sku, size))]})
    return {"format": "kovdb-board", "version": 2,
            "description": "%d SKUs of %d blobs of %d bytes" % (skus, blobs, size),
            "identify": identify, "defaults": defaults, "skus": entries}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("skus", type=int)
    parser.add_argument("blobs", type=int)
    parser.add_argument("out", nargs="?")
    parser.add_argument("--bytes", type=int, default=16)
    parser.add_argument("--source", choices=["cmos", "fw-cfg"], default="cmos")
    args = parser.parse_args()
    text = json.dumps(family(args.skus, args.blobs, args.bytes, args.source), indent=1)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text + "\n")
    else:
        sys.stdout.write(text + "\n")


if __name__ == "__main__":
    main()
