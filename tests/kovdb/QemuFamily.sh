#!/usr/bin/env bash
# Board families on the real platform: QemuFamily.sh KOVDB WORKDIR FIRMWAREDIR
#   kovdb boot --all-skus --platform qemu of two families: one SKU identified through a fw_cfg
#   file (board data version 3), and one identified by a CMOS bit (version 3: the SKU removes a
#   default, replaces one and adds a blob). Each ID a SKU holds stores it, the ID no SKU holds
#   stores nothing (no fallback), and the loader's identification HOB says so in every boot.
#   Three boots of a few seconds each.
set -u
kovdb=$1 work=$2 firmware=${3:-}
for file in KovConfigDatabasePeim.ffs KovBoardLoaderPeimFwCfg.te KovBoardLoaderPeimCmos.te \
            KovPlatformProbe.te KovPmTimerShim.te; do
  if [ -n "$firmware" ] && [ ! -f "$firmware/$file" ]; then
    echo "skipped: $firmware/$file does not exist (make firmware)"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
cat > "$work/fw-cfg.json" <<'EOF'
{"format": "kovdb-board", "version": 2, "identify": {"source": "fw-cfg", "file": "opt/kov/test-id"},
 "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"},
              {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "text": "bee"}],
 "skus": [{"ids": ["5-9"], "value": 16, "name": "Five",
           "blobs": [{"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "22"}]}]}
EOF
cat > "$work/cmos.json" <<'EOF'
{"format": "kovdb-board", "version": 2, "identify": {"source": "cmos", "offset": "0x40", "mask": "0x01"},
 "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"},
              {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "text": "bee"}],
 "skus": [{"ids": ["0-1"], "value": 3, "name": "Three", "remove": ["a"],
           "blobs": [{"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "22"},
                     {"label": "c", "guid": "00000003-0000-4000-8000-000000000003", "hex": "33 33"}]}]}
EOF
for family in fw-cfg cmos; do
  status=0
  "$kovdb" boot "$work/$family.json" --all-skus --json --platform qemu --timeout 150 \
    > "$work/$family-report.json" 2> "$work/$family-stderr.txt" || status=$?
  if [ $status -ne 0 ]; then
    echo "kovdb boot $family.json --all-skus --platform qemu: exit $status"
    cat "$work/$family-report.json" "$work/$family-stderr.txt"
    exit 1
  fi
  python3 - "$work/$family-report.json" "$family" <<'EOF' || exit 1
import json, sys
report = json.load(open(sys.argv[1]))
boots = [(boot["id"], boot["chosen"], boot["passed"]) for boot in report["boots"]]
expected = {"fw-cfg": [(5, "Five", True), (0, "none", True)],
            "cmos": [(0, "Three", True)]}[sys.argv[2]]
if boots != expected:
    sys.exit("%s: boots %s, expected %s" % (sys.argv[2], boots, expected))
for boot in report["boots"]:
    print("%s ID %d: %s in %.1f s (%s)" % (sys.argv[2], boot["id"], boot["chosen"],
                                          boot["seconds"], boot["why"]))
EOF
done
