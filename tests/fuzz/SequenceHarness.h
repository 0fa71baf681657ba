// The differential harness of the database: a sequence of operations decoded from the
// fuzzer's bytes runs on a module target (native or image) in a PEI Foundation emulator as new
// and, side by side, on the reference model. The emulator, the model and the harness's own
// records are made once per target and reset before every input (a reset one behaves as a
// new one), so an input allocates next to nothing.
// After every step the statuses, every byte the module left in the caller's buffers, the
// service calls it made, the pool it took, the notifications that ran (with what each read
// through the module) and the runs of its End of PEI callback must agree; at the end the whole
// HOB list must agree, type and length of every HOB, byte for byte where the model knows the
// bytes (the database HOBs). The first difference is reported and aborts.
//
// What a sequence may do: the entry point with failures injected into its allocation,
// InstallPpi and NotifyPpi; CreateSku, GetSkuInfo, AddData and GetData with any arguments
// (null pointers, sizes from 0 to past what a HOB can hold, buffers too small, GUIDs repeated
// or differing in one word, the database PPI's and End of PEI's GUIDs among them); migrations
// of temporary RAM up and down by any multiple of 8 that fits (and some that do not); End of
// PEI at any point, any number of times; faults and warnings armed on the Nth next call of
// any service; a pool capacity that runs out; consumers notified on blob GUIDs that read the
// blob and may call AddData or CreateSku from inside the notification.
//
// Every pointer argument lies at the end of a guarded region, so a read or write past the
// bytes the caller provides faults.
#ifndef KOV_TESTS_FUZZ_SEQUENCE_HARNESS_H
#define KOV_TESTS_FUZZ_SEQUENCE_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kov::fuzz {

// Runs the sequence on the target registered under TargetName (tests/support's registry).
// Returns what the module delivered, step by step, so that two targets can be compared; an
// empty log with Skipped set when the target cannot run here.
struct SequenceRun {
  bool Skipped = false;
  std::string SkipReason;
  std::vector<uint32_t> Log; // empty unless asked for
  unsigned Steps = 0; // operations run after the entry point (the sequence's length)
  uint64_t Nanoseconds = 0; // the run's host time, reset and final checks included
};
// KeepLog: fill Log (a run that is compared with no other needs none).
SequenceRun RunSequence(const uint8_t *Data, size_t Size, const std::string &TargetName,
                        bool KeepLog = true);
// The firmware volume the "Image" target runs, instead of the build tree's; call before the
// first input.
void UseImageVolume(const std::string &Path);
// With KOV_FUZZ_STEPS set, prints the run's length for CorpusStats.sh (once per input); with
// KOV_FUZZ_TIME set, its host time as well (SequenceScale.sh reads both).
void ReportSteps(const SequenceRun &Run);

} // namespace kov::fuzz

#endif
