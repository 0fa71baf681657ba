#!/usr/bin/env bash
# A board family on the real platform: QemuFamily.sh KOVDB WORKDIR FIRMWAREDIR
#   kovdb boot --all-skus --platform qemu of a family of one SKU identified through a fw_cfg
#   file: the ID the SKU holds stores it, the ID no SKU holds stores nothing (no fallback), and
#   the loader's identification HOB says so in both boots. Two boots of a few seconds each.
set -u
kovdb=$1 work=$2 firmware=${3:-}
for file in KovConfigDatabasePeim.ffs KovBoardLoaderPeimFwCfg.te KovPlatformProbe.te KovPmTimerShim.te; do
  if [ -n "$firmware" ] && [ ! -f "$firmware/$file" ]; then
    echo "skipped: $firmware/$file does not exist (make firmware)"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
cat > "$work/family.json" <<'EOF'
{"format": "kovdb-board", "version": 2, "identify": {"source": "fw-cfg", "file": "opt/kov/test-id"},
 "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"},
              {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "text": "bee"}],
 "skus": [{"ids": ["5-9"], "value": 16, "name": "Five",
           "blobs": [{"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "22"}]}]}
EOF
status=0
"$kovdb" boot "$work/family.json" --all-skus --json --platform qemu --timeout 150 \
  > "$work/report.json" 2> "$work/stderr.txt" || status=$?
if [ $status -ne 0 ]; then
  echo "kovdb boot --all-skus --platform qemu: exit $status"
  cat "$work/report.json" "$work/stderr.txt"
  exit 1
fi
python3 - "$work/report.json" <<'EOF' || exit 1
import json, sys
report = json.load(open(sys.argv[1]))
boots = [(boot["id"], boot["chosen"], boot["passed"]) for boot in report["boots"]]
expected = [(5, "Five", True), (0, "none", True)]
if boots != expected:
    sys.exit("boots %s, expected %s" % (boots, expected))
for boot in report["boots"]:
    print("ID %d: %s in %.1f s (%s)" % (boot["id"], boot["chosen"], boot["seconds"], boot["why"]))
EOF
