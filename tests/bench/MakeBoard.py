#!/usr/bin/env python3
"""Writes a board description with many blobs, for scale runs of `kovdb boot`.

    tests/bench/MakeBoard.py COUNT [OUT.json] [--bytes N] [--repeat K]

COUNT blobs of N bytes each (default: as many bytes as the 65511-byte publication limit leaves,
spread over the blobs, at least 1), with distinct GUIDs unless --repeat K stores every K-th blob
under the GUID of the blob before it. Without OUT the description goes to stdout.
"""
import argparse
import json
import sys

LIMIT = 0xFFFF - 24  # a HOB's 16-bit length less the GUID-extension header
HEADER = 68
DESCRIPTOR = 36


def board(count, size=None, repeat=0):
    if size is None:
        room = LIMIT - HEADER - DESCRIPTOR * count
        size = max(1, room // count) if count else 1
    blobs = []
    for index in range(count):
        key = index - 1 if repeat and index and index % repeat == 0 else index
        payload = bytes((index * 7 + offset) & 0xFF for offset in range(size))
        blobs.append({
            "label": "blob-%d" % index,
            "guid": "%08X-0000-4000-8000-%012X" % (key + 1, key + 1),
            "hex": payload.hex(),
        })
    return {
        "format": "kovdb-board",
        "version": 1,
        "description": "generated: %d blobs of %d bytes" % (count, size),
        "sku": {"value": "0x%08X" % count, "guid": "6B0E5B7A-3C1D-4E2F-9A8B-7C6D5E4F3A21",
                "name": "Scale-%d" % count},
        "blobs": blobs,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", type=int)
    parser.add_argument("out", nargs="?")
    parser.add_argument("--bytes", type=int, dest="size")
    parser.add_argument("--repeat", type=int, default=0)
    arguments = parser.parse_args()
    text = json.dumps(board(arguments.count, arguments.size, arguments.repeat), indent=1) + "\n"
    if arguments.out:
        with open(arguments.out, "w") as out:
            out.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
