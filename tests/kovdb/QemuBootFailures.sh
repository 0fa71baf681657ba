#!/usr/bin/env bash
# The real platform's failures as users meet them: QemuBootFailures.sh KOVDB
#   a QEMU that does not start, a boot that does not reach the application's last line in time,
#   and one that passes End of PEI but ends before the application (the X64 build's code image
#   forced onto the IA-32 build's QEMU, which cannot run its later phase), each exit 1 and show
#   the time waited and the last lines of the logs; and --tpm without swtpm, refused (exit 2)
#   with the packages to install.
set -u
kovdb=$1 firmware=${2:-}
if [ -n "$firmware" ] && [ ! -f "$firmware/KovPlatformProbe.te" ]; then
  echo "skipped: $firmware/KovPlatformProbe.te does not exist (make firmware)"
  exit 77
fi
fail=0
expect() { # NAME STATUS OUTPUT PATTERN...
  local name=$1 status=$2 output=$3; shift 3
  if [ "$status" -ne 1 ]; then echo "$name: exit $status, expected 1"; echo "$output"; fail=1; return; fi
  for pattern in "$@"; do
    if ! grep -q -- "$pattern" <<<"$output"; then
      echo "$name: the output lacks '$pattern'"; echo "$output"; fail=1
    fi
  done
}
nopath=$(mktemp -d)
for tool in mkfs.fat mmd mcopy; do
  ln -s "$(command -v $tool || echo /usr/sbin/$tool)" "$nopath/$tool"
done
output=$(PATH=$nopath "$kovdb" boot --platform qemu 2>&1); status=$?
rm -rf "$nopath"
expect "no QEMU" $status "$output" "QEMU did not start" "waited" "debug log (port 0x402), last lines:" \
  "serial log, last lines:"
output=$("$kovdb" boot --platform qemu --timeout 1 2>&1); status=$?
expect "timeout" $status "$output" "did not reach the application's last line within 1 s" "waited 1" \
  "debug log (port 0x402), last lines:" "serial log, last lines:"
output=$("$kovdb" boot --platform qemu --firmware ovmf-ia32 --ovmf /usr/share/OVMF/OVMF_CODE_4M.fd \
  2>&1); status=$?
expect "no application" $status "$output" "before the application's last line" "waited" \
  "debug log (port 0x402), last lines:" "kovprobe: end" "serial log, last lines:"
# --tpm without swtpm: refused before anything is built (exit 2), naming what to install.
nopath=$(mktemp -d)
output=$(PATH=$nopath "$kovdb" boot --platform qemu --phase os --tpm 2>&1); status=$?
rm -rf "$nopath"
if [ $status -ne 2 ] || ! grep -q "swtpm is not installed (install swtpm and swtpm-tools" <<<"$output"; then
  echo "no swtpm: exit $status, expected 2 naming the packages"; echo "$output"; fail=1
fi
[ $fail -eq 0 ] && echo "the three failures exit 1 with the logs' last lines; --tpm without swtpm is refused"
exit $fail
