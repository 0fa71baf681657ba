#!/usr/bin/env python3
"""Writes a board family description, for scale runs of `kovdb boot --all-skus`.

    tests/bench/MakeFamily.py SKUS BLOBS [OUT.json] [--bytes N] [--source cmos|fw-cfg] [--typed]
                              [--replace K] [--share-nothing]

SKUS SKUs of BLOBS blobs each: BLOBS defaults of N bytes (default 16) with distinct GUIDs, and
SKU i (IDs i, value 0x100 + i) replaces K defaults (default 1), i % BLOBS and the ones after
it, with bytes of its own, so every SKU stores BLOBS blobs and the pool holds
BLOBS + K * SKUS entries, all distinct. With --share-nothing there are no defaults: each SKU
adds BLOBS blobs of its own (GUIDs and bytes). Identified by CMOS offset 0x52 (mask as wide as
the IDs need plus one more bit, so one ID is left unclaimed) or by fw_cfg. Without OUT the
description goes to stdout.

With --typed every default is a typed value of a structure of its own (BLOB_0, BLOB_1, ...: an
enumeration, flags, a reserved byte, integers of every width, a GUID, CHAR8 and CHAR16
strings, a BOOLEAN, an array of structures and an array of 1 to 4 UINT32), and SKU i changes
two fields of default i % BLOBS with "set" instead of replacing it.
"""
import argparse
import json
import sys


def payload(seed, size):
    """Bytes of their own for each seed below 65536 (its first two bytes are the seed)."""
    data = bytes((seed * 13 + offset * 7) & 0xFF for offset in range(size))
    return (bytes([seed & 0xFF, seed >> 8])[:size] + data[2:]).hex()


def typed_value(index):
    return {"Mode": ["Off", "Low", "High"][index % 3],
            "Control": {"Enable": index % 2 == 1, "Level": index % 4},
            "Size": 4096 * (index + 1), "Base": "0x%X" % (0xFED00000 + 0x1000 * index),
            "Id": "%08X-1111-4222-8333-%012X" % (index, index),
            "Name": "blob %d" % index, "Wide": "w%d" % index, "On": index % 2 == 0,
            "Points": [{"Temperature": 20 + 10 * point, "Duty": 30 + 15 * point}
                       for point in range(4)],
            "Extra": [index + extra for extra in range(index % 4 + 1)]}


def typed_declarations(blobs):
    types = {
        "MODE": {"enum": "UINT8", "values": {"Off": 0, "Low": 1, "High": 2}},
        "POINT": {"fields": [{"name": "Temperature", "type": "INT8"},
                             {"name": "Duty", "type": "UINT8"}]},
    }
    for index in range(blobs):
        types["BLOB_%d" % index] = {"description": "blob %d" % index, "fields": [
            {"name": "Revision", "type": "UINT16", "default": 1},
            {"name": "Mode", "type": "MODE"},
            {"name": "Control", "type": "UINT8",
             "flags": {"Enable": {"mask": "0x1"}, "Level": {"mask": "0x6", "shift": 1}}},
            {"name": "Reserved", "type": "UINT8", "reserved": True},
            {"name": "Size", "type": "UINT32"},
            {"name": "Base", "type": "UINT64"},
            {"name": "Id", "type": "EFI_GUID"},
            {"name": "Name", "type": "CHAR8", "count": 12},
            {"name": "Wide", "type": "CHAR16", "count": 6},
            {"name": "On", "type": "BOOLEAN"},
            {"name": "Points", "type": "POINT", "count": 4},
            {"name": "Extra", "type": "UINT32", "count": index % 4 + 1}]}
    return types


def family(skus, blobs, size, source, typed=False, replace=1, share_nothing=False):
    bits = max(1, skus.bit_length())
    if source == "cmos":
        identify = {"source": "cmos", "offset": "0x52", "mask": "0x%X" % ((1 << bits) - 1)}
    else:
        identify = {"source": "fw-cfg", "file": "opt/kov/board-id"}
    defaults = [{"label": "blob-%d" % index,
                 "guid": "%08X-0000-4000-8000-%012X" % (index + 1, index + 1),
                 "hex": payload(index, size)} for index in range(blobs)]
    if typed:
        for index, default in enumerate(defaults):
            del default["hex"]
            default["type"] = "BLOB_%d" % index
            default["value"] = typed_value(index)
    entries = []
    for sku in range(skus):
        changes = []
        if share_nothing:
            changes = [{"label": "own-%d" % index,
                        "guid": "%08X-0000-4000-8000-%012X" % (0x1000 + sku, index + 1),
                        "hex": payload(2000 + sku * blobs + index, size)}
                       for index in range(blobs)]
        for step in range(0 if share_nothing else min(replace, blobs)):
            replaced = (sku + step) % blobs
            if typed:
                changes.append({"label": defaults[replaced]["label"],
                                "set": {"Points[1].Duty": sku % 100, "Control.Level": sku % 4}})
            else:
                changes.append(dict(defaults[replaced],
                                    hex=payload(1000 + sku * replace + step, size)))
        entries.append({"ids": [sku], "value": "0x%X" % (0x100 + sku), "name": "Sku-%d" % sku,
                        "blobs": changes})
    if share_nothing:
        defaults = []
    document = {"format": "kovdb-board", "version": 2,
                "description": "%d SKUs of %d %s blobs%s" % (
                    skus, blobs, "typed" if typed else "%d-byte" % size,
                    ", sharing nothing" if share_nothing else
                    "" if replace == 1 else ", %d replaced per SKU" % replace),
                "identify": identify}
    if typed:
        document["types"] = typed_declarations(blobs)
    document.update({"defaults": defaults, "skus": entries})
    return document


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("skus", type=int)
    parser.add_argument("blobs", type=int)
    parser.add_argument("out", nargs="?")
    parser.add_argument("--bytes", type=int, default=16)
    parser.add_argument("--source", choices=["cmos", "fw-cfg"], default="cmos")
    parser.add_argument("--typed", action="store_true")
    parser.add_argument("--replace", type=int, default=1)
    parser.add_argument("--share-nothing", action="store_true")
    args = parser.parse_args()
    text = json.dumps(family(args.skus, args.blobs, args.bytes, args.source, args.typed,
                             args.replace, args.share_nothing), indent=1)
    if args.out:
        with open(args.out, "w") as out:
            out.write(text + "\n")
    else:
        sys.stdout.write(text + "\n")


if __name__ == "__main__":
    main()
