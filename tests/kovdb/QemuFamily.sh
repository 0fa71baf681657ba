#!/usr/bin/env bash
# Board families on the real platform: QemuFamily.sh KOVDB WORKDIR FIRMWAREDIR
#   kovdb boot --every-id --platform qemu of a family of two SKUs identified through a fw_cfg
#   file (board data version 3), four boots side by side (IDs 5 and 6 of one SKU, 7 of the
#   other, which stores a blob the first does not, and 0, which no SKU holds: no fallback,
#   nothing stored), on to the application; all from one image, which the image cache then
#   holds alone, with each boot's HOB list and logs kept by --save-dir and a JUnit case each.
#   Then one boot at End of PEI takes the image from the cache, and the image it kept (--keep)
#   boots as it is (--image) with another ID. Last, --all-skus of a family identified by a CMOS
#   bit (version 3: the SKU removes a default, replaces one and adds a blob): one boot.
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
export KOVDB_CACHE_DIR="$work/cache"
cat > "$work/family.json" <<'JSON'
{"format": "kovdb-board", "version": 2, "identify": {"source": "fw-cfg", "file": "opt/kov/test-id"},
 "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"},
              {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "text": "bee"}],
 "skus": [{"ids": ["5-6"], "value": 16, "name": "Five",
           "blobs": [{"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "22"}]},
          {"ids": [7], "value": 17, "name": "Seven",
           "blobs": [{"label": "c", "guid": "00000003-0000-4000-8000-000000000003", "hex": "33 33"}]}]}
JSON
fail() {
  echo "$1"
  for file in "$work"/report.json "$work"/cached.json "$work"/given.json "$work"/stderr.txt; do
    [ -f "$file" ] && { echo "---- $file"; head -c 4000 "$file"; echo; }
  done
  exit 1
}
status=0
"$kovdb" boot "$work/family.json" --every-id --json --platform qemu -j 4 --timeout 150 \
  --save-dir "$work/kept" --junit "$work/boots.xml" > "$work/report.json" 2> "$work/stderr.txt" ||
  status=$?
[ $status -eq 0 ] || fail "kovdb boot --every-id --platform qemu: exit $status"
python3 - "$work" <<'PY' || fail "the run of every ID is not as expected"
import json, os, sys
work = sys.argv[1]
report = json.load(open(os.path.join(work, "report.json")))
boots = [(boot["id"], boot["chosen"], boot["passed"]) for boot in report["boots"]]
expected = [(5, "Five", True), (6, "Five", True), (7, "Seven", True), (0, "none", True)]
if boots != expected:
    sys.exit("boots %s, expected %s" % (boots, expected))
if report["platform"] != "qemu" or not report["firmware"].startswith("ovmf-ia32") or report["jobs"] != 4:
    sys.exit("platform %s, firmware %s, jobs %s" % (report["platform"], report["firmware"], report["jobs"]))
images = [name for name in os.listdir(os.path.join(work, "cache")) if name.endswith(".fd")]
if len(images) != 1:
    sys.exit("the cache holds %d images, expected the family's one: %s" % (len(images), images))
for stem in ("Five-id5", "Five-id6", "Seven-id7", "none-id0"):
    for suffix in (".hobs", ".debug.log", ".serial.log", ".qemu.log"):
        if not os.path.isfile(os.path.join(work, "kept", stem + suffix)):
            sys.exit("--save-dir kept no %s%s" % (stem, suffix))
xml = open(os.path.join(work, "boots.xml")).read()
if xml.count("<testcase ") != 4 or 'failures="0"' not in xml:
    sys.exit("the JUnit file: %s" % xml)
print("every ID side by side in %.1f s: %s" % (report["seconds"], ", ".join(
    "ID %d %s %.1f s" % (boot["id"], boot["chosen"], boot["seconds"]) for boot in report["boots"])))
PY
"$kovdb" dump "$work/kept/Seven-id7.hobs" > "$work/dump.txt" || fail "kovdb dump of a kept HOB list"
grep -q '"Seven"' "$work/dump.txt" || fail "the kept HOB list of ID 7 holds no SKU Seven"

"$kovdb" boot "$work/family.json" --board-id 7 --phase pei --json --platform qemu --timeout 150 \
  --keep "$work/keep" > "$work/cached.json" 2> "$work/stderr.txt" || fail "the boot of ID 7: exit $?"
"$kovdb" boot --platform qemu --image "$work/keep/image.fd" --board-id 6 --phase pei --json \
  --timeout 150 > "$work/given.json" 2> "$work/stderr.txt" || fail "the boot of the image as it is: exit $?"
python3 - "$work" <<'PY' || fail "the cached and the given image's boots are not as expected"
import json, os, sys
work = sys.argv[1]
cached = json.load(open(os.path.join(work, "cached.json")))
given = json.load(open(os.path.join(work, "given.json")))
if not cached["passed"] or not cached["platform"]["imageFromCache"]:
    sys.exit("the boot of ID 7: passed %s, image from the cache %s" % (cached["passed"], cached["platform"]["imageFromCache"]))
if not given["passed"] or not given["platform"]["imageAsGiven"] or given["platform"]["imageFromCache"]:
    sys.exit("the image as it is: passed %s, as given %s" % (given["passed"], given["platform"]["imageAsGiven"]))
print("ID 7 from the cache, the probe's last line %.1f s after QEMU started; the kept image as it is with ID 6: PASS"
      % cached["platform"]["probeSeconds"])
PY

cat > "$work/cmos.json" <<'JSON'
{"format": "kovdb-board", "version": 2, "identify": {"source": "cmos", "offset": "0x40", "mask": "0x01"},
 "defaults": [{"label": "a", "guid": "00000001-0000-4000-8000-000000000001", "hex": "01 02 03"},
              {"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "text": "bee"}],
 "skus": [{"ids": ["0-1"], "value": 3, "name": "Three", "remove": ["a"],
           "blobs": [{"label": "b", "guid": "00000002-0000-4000-8000-000000000002", "hex": "22"},
                     {"label": "c", "guid": "00000003-0000-4000-8000-000000000003", "hex": "33 33"}]}]}
JSON
"$kovdb" boot "$work/cmos.json" --all-skus --json --platform qemu --timeout 150 \
  > "$work/report.json" 2> "$work/stderr.txt" || fail "kovdb boot cmos.json --all-skus --platform qemu: exit $?"
python3 - "$work/report.json" <<'PY' || fail "the CMOS family's boots are not as expected"
import json, sys
report = json.load(open(sys.argv[1]))
boots = [(boot["id"], boot["chosen"], boot["passed"]) for boot in report["boots"]]
if boots != [(0, "Three", True)]:
    sys.exit("cmos: boots %s, expected %s" % (boots, [(0, "Three", True)]))
for boot in report["boots"]:
    print("cmos ID %d: %s in %.1f s (%s)" % (boot["id"], boot["chosen"], boot["seconds"], boot["why"]))
PY
