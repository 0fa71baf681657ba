#!/usr/bin/env python3
"""The board description schema against kovdb validate.

Every example must pass both. Each bad description of the table is refused by kovdb (exit 2,
naming the member's path); where a schema can express the rule ("both"), the schema refuses it
too; where it cannot ("kovdb"), the schema accepts it, so that the table says honestly which
rules only kovdb checks.

Usage: BoardSchema.py KOVDB SCHEMA EXAMPLES_DIR SCRATCH_DIR
"""
import copy
import glob
import json
import os
import subprocess
import sys

import jsonschema

GUID = "3F4E5D6C-7B8A-4998-A7B6-C5D4E3F2A1B0"

VERSION_1 = {
    "format": "kovdb-board", "version": 1,
    "types": {
        "MODE": {"enum": "UINT8", "values": {"Quiet": 0, "Boost": 2}},
        "POINT": {"fields": [{"name": "Temperature", "type": "UINT8"},
                             {"name": "Duty", "type": "UINT8"}]},
        "CURVE": {"fields": [{"name": "Mode", "type": "MODE"},
                             {"name": "Control", "type": "UINT8",
                              "flags": {"Enable": {"mask": "0x1"}}},
                             {"name": "Model", "type": "CHAR8", "count": 4},
                             {"name": "Points", "type": "POINT", "count": 2}]},
    },
    "sku": {"value": 1, "name": "Board"},
    "blobs": [{"label": "curve", "guid": GUID, "type": "CURVE",
               "value": {"Mode": "Boost", "Control": {"Enable": True}, "Model": "KOV",
                         "Points": [{"Temperature": 30, "Duty": 40},
                                    {"Temperature": 60, "Duty": 80}]}},
              {"label": "raw", "guid": "A1B2C3D4-E5F6-4708-9A1B-2C3D4E5F6071", "hex": "01 02"}],
}

VERSION_2 = {
    "format": "kovdb-board", "version": 2,
    "types": VERSION_1["types"],
    "identify": {"source": "cmos", "offset": "0x52", "mask": "0x0F"},
    "defaults": VERSION_1["blobs"],
    "skus": [{"ids": [1], "value": 1, "name": "A"},
             {"ids": ["2-3"], "value": 2, "name": "B",
              "blobs": [{"label": "curve", "set": {"Points[1].Duty": 70}}]}],
}


def change(base, path, value=None, delete=False):
    """A copy of base with the member at path (a list of keys and indexes) set or deleted."""
    document = copy.deepcopy(base)
    node = document
    for step in path[:-1]:
        node = node[step]
    if delete:
        del node[path[-1]]
    elif isinstance(node, list) and path[-1] == len(node):
        node.append(value)
    else:
        node[path[-1]] = value
    return document


CURVE_FIELDS = ["types", "CURVE", "fields"]
# (name, document, who can tell: "both" or "kovdb", the path kovdb names)
CASES = [
    ("unknown top-level member", change(VERSION_1, ["blob"], []), "both", "(top level)"),
    ("another format", change(VERSION_1, ["format"], "kov"), "both", "format"),
    ("version 3", change(VERSION_1, ["version"], 3), "both", "version"),
    ("no sku", change(VERSION_1, ["sku"], delete=True), "both", "sku"),
    ("SKU name of 16 characters", change(VERSION_1, ["sku", "name"], "A" * 16), "both", "sku.name"),
    ("blob without guid", change(VERSION_1, ["blobs", 1, "guid"], delete=True), "both", "blobs[1]"),
    ("blob with a bad guid", change(VERSION_1, ["blobs", 1, "guid"], "123"), "both", "blobs[1].guid"),
    ("blob with hex and text", change(VERSION_1, ["blobs", 1, "text"], "x"), "both", "blobs[1]"),
    ("values without width", change(VERSION_1, ["blobs", 1], {"guid": GUID, "values": [1]}),
     "both", "blobs[1]"),
    ("width 12", change(VERSION_1, ["blobs", 1], {"guid": GUID, "values": [1], "width": 12}),
     "both", "blobs[1].width"),
    ("type without value", change(VERSION_1, ["blobs", 0, "value"], delete=True), "both", "blobs[0]"),
    ("type name that is built in", change(VERSION_1, ["types", "UINT8"], {"fields": []}),
     "both", "types.UINT8"),
    ("type name that is no identifier",
     change(VERSION_1, ["types", "A-B"], {"fields": [{"name": "X", "type": "UINT8"}]}),
     "both", "types.A-B"),
    ("field without a name", change(VERSION_1, CURVE_FIELDS + [0, "name"], delete=True),
     "both", "types.CURVE.fields[0]"),
    ("field with an unknown member", change(VERSION_1, CURVE_FIELDS + [0, "size"], 1),
     "both", "types.CURVE.fields[0]"),
    ("array count 0", change(VERSION_1, CURVE_FIELDS + [3, "count"], 0),
     "both", "types.CURVE.fields[3].count"),
    ("CHAR8 without count", change(VERSION_1, CURVE_FIELDS + [2, "count"], delete=True),
     "both", "types.CURVE.fields[2]"),
    ("enumeration over BOOLEAN", change(VERSION_1, ["types", "MODE", "enum"], "BOOLEAN"),
     "both", "types.MODE.enum"),
    ("reserved field with a default",
     change(VERSION_1, CURVE_FIELDS + [4], {"name": "R", "type": "UINT8", "reserved": True,
                                            "default": 0}), "both", "types.CURVE.fields[4].default"),
    ("flag without mask", change(VERSION_1, CURVE_FIELDS + [1, "flags", "Enable"], {"shift": 0}),
     "both", "types.CURVE.fields[1].flags.Enable"),
    ("v2 without identify", change(VERSION_2, ["identify"], delete=True), "both", "identify"),
    ("v2 io port above 0xFFFF",
     change(VERSION_2, ["identify"], {"source": "io", "port": 65536, "width": 8}),
     "both", "identify.port"),
    ("v2 pci function 8",
     change(VERSION_2, ["identify"], {"source": "pci", "bus": 0, "device": 1, "function": 8,
                                      "offset": 8, "width": 8}), "both", "identify.function"),
    ("v2 fw-cfg file not under opt/",
     change(VERSION_2, ["identify"], {"source": "fw-cfg", "file": "etc/id"}),
     "both", "identify.file"),
    ("v2 fw-cfg file of 56 characters",
     change(VERSION_2, ["identify"], {"source": "fw-cfg", "file": "opt/" + "x" * 52}),
     "both", "identify.file"),
    ("v2 no SKUs", change(VERSION_2, ["skus"], []), "both", "skus"),
    ("v2 default without a label", change(VERSION_2, ["defaults", 1, "label"], delete=True),
     "both", "defaults[1]"),
    ("v2 set blob with a guid", change(VERSION_2, ["skus", 1, "blobs", 0, "guid"], GUID),
     "both", "skus[1].blobs[0]"),
    # What only kovdb can tell.
    ("unknown field type", change(VERSION_1, CURVE_FIELDS + [0, "type"], "FAN_MODE"),
     "kovdb", "types.CURVE.fields[0].type"),
    ("a type that contains itself", change(VERSION_1, CURVE_FIELDS + [3, "type"], "CURVE"),
     "kovdb", "types.CURVE.fields[3].type"),
    ("a count that makes a blob too large", change(VERSION_1, CURVE_FIELDS + [3, "count"], 40000),
     "kovdb", "types.CURVE.fields[3].count"),
    ("overlapping masks", change(VERSION_1, CURVE_FIELDS + [1, "flags", "Speed"], {"mask": "0x3"}),
     "kovdb", "types.CURVE.fields[1].flags.Speed.mask"),
    ("undeclared enumeration name", change(VERSION_1, ["blobs", 0, "value", "Mode"], "Turbo"),
     "kovdb", "blobs[0].value.Mode"),
    ("number out of range", change(VERSION_1, ["blobs", 0, "value", "Points", 1, "Duty"], 256),
     "kovdb", "blobs[0].value.Points[1].Duty"),
    ("string longer than its field", change(VERSION_1, ["blobs", 0, "value", "Model"], "KOVDB"),
     "kovdb", "blobs[0].value.Model"),
    ("character CHAR8 cannot hold", change(VERSION_1, ["blobs", 0, "value", "Model"], "K\u00e9"),
     "kovdb", "blobs[0].value.Model"),
    ("missing field without a default", change(VERSION_1, ["blobs", 0, "value", "Mode"], delete=True),
     "kovdb", "blobs[0].value"),
    ("set path past an array",
     change(VERSION_2, ["skus", 1, "blobs", 0, "set"], {"Points[9].Duty": 1}),
     "kovdb", 'skus[1].blobs[0].set["Points[9].Duty"]'),
    ("set path naming no field",
     change(VERSION_2, ["skus", 1, "blobs", 0, "set"], {"Points[1].Speed": 1}),
     "kovdb", 'skus[1].blobs[0].set["Points[1].Speed"]'),
    ("set on an untyped default",
     change(VERSION_2, ["skus", 1, "blobs", 0], {"label": "raw", "set": {"X": 1}}),
     "kovdb", "skus[1].blobs[0].set"),
    ("set value out of range",
     change(VERSION_2, ["skus", 1, "blobs", 0, "set"], {"Points[1].Duty": 300}),
     "kovdb", 'skus[1].blobs[0].set["Points[1].Duty"]'),
    ("set to an undeclared enumeration name",
     change(VERSION_2, ["skus", 1, "blobs", 0, "set"], {"Mode": "Turbo"}),
     "kovdb", 'skus[1].blobs[0].set["Mode"]'),
    ("enumeration value out of its integer's range",
     change(VERSION_1, ["types", "MODE", "values", "Big"], 256), "kovdb", "types.MODE.values.Big"),
    ("two names of one enumeration value",
     change(VERSION_1, ["types", "MODE", "values", "Fast"], 2), "kovdb", "types.MODE.values.Fast"),
    ("character CHAR16 cannot hold",
     change(change(VERSION_1, CURVE_FIELDS + [2, "type"], "CHAR16"),
            ["blobs", 0, "value", "Model"], "K\U0001F600"), "kovdb", "blobs[0].value.Model"),
    ("mask of two runs", change(VERSION_1, CURVE_FIELDS + [1, "flags", "Speed"], {"mask": "0x5"}),
     "kovdb", "types.CURVE.fields[1].flags.Speed.mask"),
    ("mask wider than its field",
     change(VERSION_1, CURVE_FIELDS + [1, "flags", "Speed"], {"mask": "0x100"}),
     "kovdb", "types.CURVE.fields[1].flags.Speed.mask"),
    ("undeclared flag", change(VERSION_1, ["blobs", 0, "value", "Control", "Fast"], True),
     "kovdb", "blobs[0].value.Control.Fast"),
    ("array value of another length",
     change(VERSION_1, ["blobs", 0, "value", "Points"], [{"Temperature": 1, "Duty": 1}]),
     "kovdb", "blobs[0].value.Points"),
    ("value naming no field", change(VERSION_1, ["blobs", 0, "value", "Extra"], 1),
     "kovdb", "blobs[0].value.Extra"),
    ("default an enumeration does not name", change(VERSION_1, CURVE_FIELDS + [0, "default"], "Turbo"),
     "kovdb", "types.CURVE.fields[0].default"),
    ("an ID two SKUs claim", change(VERSION_2, ["skus", 1, "ids"], ["1-3"]), "kovdb",
     "skus[1].ids[0]"),
    ("v2 io port above 0xFFFF in hex text",
     change(VERSION_2, ["identify"], {"source": "io", "port": "0x10000", "width": 8}),
     "kovdb", "identify.port"),
]


def kovdb_validate(kovdb, path):
    run = subprocess.run([kovdb, "validate", path], capture_output=True, text=True)
    return run.returncode, run.stderr


def main():
    kovdb, schema_path, examples, scratch = sys.argv[1:5]
    os.makedirs(scratch, exist_ok=True)
    with open(schema_path) as handle:
        schema = json.load(handle)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    passed = failed = 0

    def check(ok, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAILED: " + what)

    for example in sorted(glob.glob(os.path.join(examples, "*.json"))):
        with open(example) as handle:
            document = json.load(handle)
        errors = [e.message for e in validator.iter_errors(document)]
        code, message = kovdb_validate(kovdb, example)
        check(not errors and code == 0 and "$schema" in document,
              "%s: schema %s, kovdb exit %d %s, $schema %s" % (
                  example, errors[:2], code, message.strip(), "$schema" in document))
    for base, name in ((VERSION_1, "version 1"), (VERSION_2, "version 2")):
        path = os.path.join(scratch, "base.json")
        with open(path, "w") as handle:
            json.dump(base, handle)
        code, message = kovdb_validate(kovdb, path)
        check(validator.is_valid(base) and code == 0, "the %s base: kovdb %d %s" % (
            name, code, message.strip()))
    for name, document, teller, place in CASES:
        path = os.path.join(scratch, "case.json")
        with open(path, "w") as handle:
            json.dump(document, handle)
        code, message = kovdb_validate(kovdb, path)
        schema_refuses = not validator.is_valid(document)
        check(code == 2 and (": " + place + ": ") in message,
              "%s: kovdb exit %d, expected the path %s in: %s" % (name, code, place,
                                                                  message.strip()))
        check(schema_refuses == (teller == "both"),
              "%s: the schema %s it" % (name, "refuses" if schema_refuses else "accepts"))
    print("BoardSchema: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
