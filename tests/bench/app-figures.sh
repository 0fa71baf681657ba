#!/usr/bin/env bash
# The size figures of our UEFI application, both builds: tests/bench/app-figures.sh FIRMWAREDIR
# prints each file's size and its sections' (llvm-objdump -h), as make bench shows them.
set -u
dir=${1:-build/firmware}
objdump=$(command -v llvm-objdump || command -v llvm-objdump-14 || true)
for app in KovDbDump.efi KovDbDumpX64.efi; do
  file=$dir/$app
  if [ ! -f "$file" ]; then
    echo "$app: not built (make firmware)"
    continue
  fi
  sections=""
  if [ -n "$objdump" ]; then
    while read -r name size; do
      sections+="${sections:+, }$name $((16#$size))"
    done < <("$objdump" -h "$file" | awk '$1 ~ /^[0-9]+$/ { print $2, $3 }')
  fi
  echo "UEFI application $app: $(stat -c %s "$file") bytes${sections:+ ($sections bytes)}"
done
