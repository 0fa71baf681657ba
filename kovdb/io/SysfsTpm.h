// The TPM as a running Linux system shows it: the firmware's event log in securityfs
// (/sys/kernel/security/tpm0/binary_bios_measurements, root only; securityfs is mounted at
// /sys/kernel/security by most distributions, by hand with
// `mount -t securityfs securityfs /sys/kernel/security`) and PCR 1 of the SHA-256 bank in sysfs
// (/sys/class/tpm/tpm0/pcr-sha256/1: 64 hex digits and a newline, Linux 5.12 and later).
// Files recorded from a system are read with the same bounds and checks.
#ifndef KOV_KOVDB_IO_SYSFS_TPM_H
#define KOV_KOVDB_IO_SYSFS_TPM_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::kovdb {

// Where the files are below the system's root (SysfsRoot, kovdb/io/SysfsTables.h).
constexpr const char *TPM_DEVICE_FOLDER = "sys/class/tpm/tpm0";
constexpr const char *SECURITYFS_FOLDER = "sys/kernel/security";
constexpr const char *TPM_EVENT_LOG_PATH = "sys/kernel/security/tpm0/binary_bios_measurements";
constexpr const char *TPM_PCR1_PATH = "sys/class/tpm/tpm0/pcr-sha256/1";
// The largest PCR file read: a page. The file holds 64 hex digits and a line end, but sysfs
// reports every attribute file as 4096 bytes long, and the size is checked before a byte is
// read (host/support/RegularFile.h).
constexpr uint64_t TPM_PCR_FILE_CAP = 4096;

using PcrValue = std::array<uint8_t, 32>;

enum class TpmFilesSearch {
  Found,   // Log and Pcr hold the files' bytes
  NoTpm,   // the system shows no TPM: no /sys/class/tpm/tpm0
  Refused, // a file is missing, unreadable or too large: Error says which and what to do
};

struct TpmFiles {
  TpmFilesSearch Result = TpmFilesSearch::NoTpm;
  std::string LogPath, PcrPath;
  std::vector<uint8_t> Log, Pcr;
  std::string Error; // one line, naming the path, for Refused
};

// Looks for the TPM's files below Root. No TPM device folder: NoTpm. Refused, with what to do:
// securityfs not mounted (the folder missing or empty: the mount command), no event log for
// tpm0 (firmware that logged nothing), no pcr-sha256 folder (an older kernel, or a TPM without
// a SHA-256 bank), a file root may read only (run as root), either file above its cap.
TpmFiles FindTpmFiles(const std::string &Root);

// Reads a recorded file (an event log: cap TPM_EVENT_LOG_MAX_SIZE; a PCR file: cap
// TPM_PCR_FILE_CAP) as FindTpmFiles reads the system's. False with Error naming Path.
bool ReadTpmFile(const std::string &Path, uint64_t Cap, std::vector<uint8_t> &Bytes,
                 std::string &Error);

// The PCR value of a pcr-sha256 file: exactly 64 hex digits (either case) and an optional line
// end ("\n" or "\r\n"), nothing else. False with Error (one line) otherwise: "63 hex digits",
// "a character 'x' at offset 5", "bytes after the value".
bool ParsePcrText(const std::vector<uint8_t> &Text, PcrValue &Value, std::string &Error);

} // namespace kov::kovdb

#endif
