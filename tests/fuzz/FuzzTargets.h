// The fuzz targets: each takes the fuzzer's bytes, runs the code under test on what they
// decode to, compares with a reference and aborts on a difference (a crash, a sanitizer
// report or a Mismatch). Each returns 0, as libFuzzer wants.
#ifndef KOV_TESTS_FUZZ_FUZZ_TARGETS_H
#define KOV_TESTS_FUZZ_FUZZ_TARGETS_H

#include <cstddef>
#include <cstdint>

namespace kov::fuzz {

// AsciiBoundedLength, RangesOverlap and the two bounded copies against a reference, with
// guard pages around source and destination.
int FuzzSafeString(const uint8_t *Data, size_t Size);
// DivRem64, DivRem64By32, HighestSetBit64/32 and the nanosecond conversion against wide
// arithmetic built from 32-bit limbs.
int FuzzArithmetic(const uint8_t *Data, size_t Size);
// The database HOB reader on arbitrary bytes, against an independent validator.
int FuzzHobReader(const uint8_t *Data, size_t Size);
// kovdb's decoder of saved HOB lists and dumps on arbitrary bytes.
int FuzzHobDecoder(const uint8_t *Data, size_t Size);
// kovdb verify's reader of the TPM event log on arbitrary bytes.
int FuzzEventLog(const uint8_t *Data, size_t Size);
// The firmware image reader and the insertion of a PEIM on arbitrary images.
int FuzzFirmwareImage(const uint8_t *Data, size_t Size);
// The board loader and kovdb's reader of board data on arbitrary bytes, against each other.
int FuzzBoardData(const uint8_t *Data, size_t Size);
// The tools' evaluator of PEI dependency expressions on arbitrary bytes, against a reference.
int FuzzDepex(const uint8_t *Data, size_t Size);
// Operation sequences on the native module in the emulator, against the reference model.
int FuzzSequence(const uint8_t *Data, size_t Size);
// The same sequences on the image in the runner and on the native module, each against the
// model and against each other.
int FuzzSequenceImage(const uint8_t *Data, size_t Size);

} // namespace kov::fuzz

#endif
