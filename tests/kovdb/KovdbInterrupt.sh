#!/usr/bin/env bash
# kovdb stopped by a signal, as a user's Ctrl-C or a service manager stops it:
#   KovdbInterrupt.sh KOVDB FIRMWAREDIR WORKDIR
# - kovdb insert into the 32-bit OVMF image, interrupted (SIGINT) while it recompresses and
#   (SIGTERM) once its hidden temporary file .NAME.kovdb-XXXXXX has appeared beside the target:
#   it exits 128 + the signal, the target holds what it held before (or, when the signal came
#   after the rename that ends the write, the whole new image), and no temporary file is left
#   (had the insert finished first, the target must be the whole new image);
# - kovdb boot --platform qemu, interrupted (SIGINT) while QEMU runs: it exits 130, QEMU is no
#   longer running and the scratch folder is gone; the time from the signal to kovdb's end is
#   printed. The same of an OS-phase boot with --tpm (when swtpm is installed): swtpm is
#   stopped too.
set -u
kovdb=$1 firmware=$2 work=$3
ovmf=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
for file in "$firmware/KovConfigDatabasePeim.ffs" "$firmware/KovPlatformProbe.te" "$ovmf"; do
  if [ ! -f "$file" ]; then
    echo "skipped: $file does not exist (make firmware)"
    exit 77
  fi
done
rm -rf "$work"
mkdir -p "$work"
fail=0
complain() { echo "FAIL: $*"; fail=1; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# The whole new image, for a run that finishes before the signal lands.
"$kovdb" insert "$ovmf" "$firmware/KovConfigDatabasePeim.ffs" -o "$work/reference.fd" >/dev/null \
  || { echo "FAIL: the uninterrupted insert failed"; exit 1; }

insert_interrupted() { # SIGNAL WHEN(early|temporary)
  local signal=$1 when=$2 target="$work/target-$2.fd"
  printf 'the target as it was\n' > "$target"
  cp "$target" "$work/before.fd"
  "$kovdb" insert "$ovmf" "$firmware/KovConfigDatabasePeim.ffs" -o "$target" \
    > "$work/insert-$when.log" 2>&1 &
  local pid=$! waited=0
  if [ "$when" = early ]; then
    sleep 0.3
  else
    # Polled every millisecond or so; the file lives while the image is written and synced.
    until compgen -G "$work/.target-$when.fd.kovdb-*" >/dev/null || ! kill -0 $pid 2>/dev/null; do
      waited=$((waited + 1))
      [ $waited -gt 60000 ] && break
      sleep 0.001
    done
  fi
  kill -s "$signal" $pid 2>/dev/null
  local status=0
  wait $pid || status=$?
  local expected=$(( 128 + $(kill -l "$signal") ))
  if [ $status -eq $expected ]; then
    # The signal may land after the rename that made the new image the target: then the
    # target is the whole new image. Never anything in between.
    local held="as it was"
    if ! cmp -s "$target" "$work/before.fd"; then
      held="the whole new image (the signal came after its rename)"
      cmp -s "$target" "$work/reference.fd" \
        || complain "insert ($when, $signal): the target is neither as it was nor the new image"
    fi
    grep -q "interrupted by SIG$signal" "$work/insert-$when.log" \
      || complain "insert ($when, $signal): no message: $(cat "$work/insert-$when.log")"
    echo "insert interrupted by $signal ($when): exit $status, target $held"
  elif [ $status -eq 0 ]; then
    cmp -s "$target" "$work/reference.fd" || complain "insert ($when): finished but the target is not the new image"
    echo "insert ($when): finished before $signal arrived; the target is the whole new image"
  else
    complain "insert ($when, $signal): exit $status, expected $expected: $(cat "$work/insert-$when.log")"
  fi
  if compgen -G "$work/.target-$when.fd.kovdb-*" >/dev/null; then
    complain "insert ($when, $signal): a temporary file is left: $(ls -a "$work")"
  fi
}
insert_interrupted INT early
insert_interrupted TERM temporary

# A boot under QEMU, interrupted while QEMU runs: NAME CHILDREN ARGUMENTS...; with --tpm, swtpm
# (the second child) must be gone too.
boot_interrupted() {
  local name=$1 children=$2; shift 2
  "$kovdb" boot --platform qemu "$@" > "$work/boot-$name.log" 2>&1 &
  local pid=$! qemu= swtpm= folder=
  for _ in $(seq 1 1200); do
    qemu=$(pgrep -P $pid -f qemu-system | head -n 1)
    [ -n "$qemu" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$qemu" ]; then
    complain "boot ($name): QEMU never started: $(cat "$work/boot-$name.log")"
    kill $pid 2>/dev/null; wait $pid
    return
  fi
  swtpm=$(pgrep -P $pid -x swtpm | head -n 1)
  [ $children -eq 2 ] && [ -z "$swtpm" ] && complain "boot ($name): no swtpm beside QEMU"
  folder=$(tr '\0' '\n' < /proc/$qemu/cmdline | sed -n 's|.*file=\(/tmp/kovdb-qemu-[^/]*\)/image.fd.*|\1|p' | head -n 1)
  sleep 1
  local start status=0 elapsed
  start=$(now_ms)
  kill -INT $pid
  wait $pid || status=$?
  elapsed=$(( $(now_ms) - start ))
  [ $status -eq 130 ] || complain "boot ($name): exit $status, expected 130: $(cat "$work/boot-$name.log")"
  kill -0 "$qemu" 2>/dev/null && complain "boot ($name): QEMU (pid $qemu) still runs"
  [ -n "$swtpm" ] && kill -0 "$swtpm" 2>/dev/null && complain "boot ($name): swtpm (pid $swtpm) still runs"
  [ -n "$folder" ] || complain "boot ($name): no scratch folder on QEMU's command line"
  [ -n "$folder" ] && [ -e "$folder" ] && complain "boot ($name): the scratch folder $folder is left"
  local stopped="stopped 1 child process,"
  [ $children -eq 2 ] && stopped="stopped 2 child processes,"
  grep -q "interrupted by SIGINT: $stopped" "$work/boot-$name.log" \
    || complain "boot ($name): no message: $(cat "$work/boot-$name.log")"
  echo "boot ($name) interrupted by SIGINT while QEMU ran: exit $status in $elapsed ms, QEMU${swtpm:+ and swtpm} stopped, scratch folder removed"
}
boot_interrupted app 1 --firmware ovmf-ia32 --timeout 120
# The OS phase with a TPM, when swtpm and the kernel are there.
if command -v swtpm >/dev/null && compgen -G "$firmware/../linux/boot/vmlinuz-*" >/dev/null; then
  boot_interrupted os-tpm 2 --firmware ovmf-ia32 --phase os --tpm --no-cache --timeout 120
else
  echo "the --tpm boot is not interrupted here: swtpm or the kernel (scripts/install-deps.sh) is missing"
fi
exit $fail
