// The PEI Foundation as the reference model sees it: the observable rules of the platform the
// database runs on (the host emulator's), written as plain host C++ with no pointers into
// emulated memory.
//
// It predicts, for every service call the module or a host makes, the status that comes back
// and what the call leaves: call counts, armed faults that fire, pool bytes handed out, the
// HOB list (type, length and the bytes that are known), the installed PPIs and the
// notifications that run, in the order they run. PPI interfaces are tokens, not addresses.
#ifndef KOV_TESTS_MODEL_PLATFORM_MODEL_H
#define KOV_TESTS_MODEL_PLATFORM_MODEL_H

#include "firmware/foundation/PiTypes.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

namespace kov::model {

// The services, in the order of the host emulator's PeiService.
enum class Service : unsigned {
  InstallPpi,
  LocatePpi,
  NotifyPpi,
  GetHobList,
  CreateHob,
  AllocatePool,
  Count
};

// An interface as a token: NULL_INTERFACE for a PPI without one (End of PEI), the database PPI
// as DATABASE_INTERFACE.
constexpr int NULL_INTERFACE = 0;
constexpr int DATABASE_INTERFACE = 1;

constexpr UINT16 HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr UINT32 PHIT_LENGTH = 56;
constexpr UINT32 HOB_HEADER_LENGTH = 8;
constexpr UINT32 MAX_HOB_LENGTH = 0xFFF8; // a HOB is at most this long once rounded to 8

// One HOB of the predicted list. Its first KnownBytes bytes are predicted, and when
// DataKnown is set all Length of them (pool contents and performance records are not
// predicted); Bytes holds the predicted bytes from the HOB's start. A HOB of which only the
// header is predicted (a pool block) keeps no bytes: its header is Type, Length and four
// zero bytes (HeaderBytes).
struct ModelHob {
  UINT16 Type;
  UINT16 Length;
  std::vector<UINT8> Bytes;
  size_t KnownBytes;
  bool DataKnown;
  // The eight bytes of the header: Type, Length, then zero.
  void HeaderBytes(UINT8 (&Header)[8]) const {
    const UINT8 Bytes[8] = {static_cast<UINT8>(Type), static_cast<UINT8>(Type >> 8),
                            static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8),
                            0, 0, 0, 0};
    std::memcpy(Header, Bytes, sizeof(Bytes));
  }
};

class PlatformModel {
public:
  // A notification callback: receives the interface token of the PPI that was installed. Its
  // status is the callback's own business (the Foundation ignores it).
  using Callback = std::function<EFI_STATUS(int Interface)>;

  // TempRamSize: bytes of temporary RAM holding the HOB list (rounded up to 8); the PHIT and
  // the end marker take room in it. PoisonByte: what free memory holds, so what a new HOB's
  // data holds until someone writes it.
  PlatformModel(UINT32 TempRamSize, UINT8 PoisonByte);
  // Back to the state construction left it in, keeping the room its containers have grown to
  // (a fuzzer runs one model for every input).
  void Reset();

  // ---- Fault injection, as the emulator arms it ----------------------------------------------
  // The Nth call of Service from now returns Status without doing anything when Status is an
  // error; a warning lets the call work and replaces a successful result. When several faults
  // aim at one call the first armed fires and the others are dropped.
  void InjectFault(Service Which, unsigned Nth, EFI_STATUS Status);
  void ClearFaults();
  unsigned CallCount(Service Which) const { return Calls[static_cast<unsigned>(Which)]; }

  UINT32 PoolBytesUsed() const { return PoolUsed; }
  void SetPoolCapacity(UINT32 Bytes) { PoolCapacity = Bytes; }
  UINT32 PoolCapacityBytes() const { return PoolCapacity; }

  // ---- Services ---------------------------------------------------------------------------
  // AllocatePool: a memory-pool HOB of 8 + Size bytes rounded up to 8; EFI_OUT_OF_RESOURCES
  // when that exceeds MAX_HOB_LENGTH, the capacity or free temporary RAM.
  EFI_STATUS AllocatePool(UINT32 Size);
  // CreateHob: Length below 8 gives EFI_INVALID_PARAMETER; Length rounded up to 8 above
  // MAX_HOB_LENGTH or beyond free memory gives EFI_OUT_OF_RESOURCES. On success *Index (when
  // not null) is the new HOB's place in Hobs(); its data bytes are the poison, known.
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, size_t *Index);
  EFI_STATUS GetHobList();
  // InstallPpi of one descriptor; the notifications registered before it on Guid run inside,
  // in registration order.
  EFI_STATUS InstallPpi(const EFI_GUID &Guid, int Interface);
  // The Instance-th PPI installed under Guid; EFI_NOT_FOUND when there is none.
  EFI_STATUS LocatePpi(const EFI_GUID &Guid, unsigned Instance, int *Interface);
  // NotifyPpi of one callback descriptor; runs at once for every PPI already installed on
  // Guid, in install order.
  EFI_STATUS NotifyPpi(const EFI_GUID &Guid, Callback Notify);
  // The emulator's End of PEI signal: InstallPpi of the End of PEI Phase PPI, interface null.
  EFI_STATUS SignalEndOfPei();

  // ---- The HOB list -----------------------------------------------------------------------
  // From the PHIT (index 0) to the last HOB before the end marker.
  std::vector<ModelHob> &Hobs() { return HobList; }
  const std::vector<ModelHob> &Hobs() const { return HobList; }
  UINT8 PoisonByte() const { return Poison; }

private:
  struct ARMED {
    unsigned AtCall;
    EFI_STATUS Status;
  };
  struct GATE {
    bool Found;
    EFI_STATUS Status;
    bool Fails() const;
    EFI_STATUS Finish(EFI_STATUS Work) const;
  };
  struct PPI_RECORD {
    EFI_GUID Guid;
    int Interface;
  };
  struct NOTIFY_RECORD {
    EFI_GUID Guid;
    Callback Notify;
  };

  GATE Enter(Service Which);
  void StartHobList();
  EFI_STATUS AppendHob(UINT16 Type, UINT32 Length, size_t *Index, bool DataKnown);

  UINT32 TempBytes;
  UINT32 EndOffset; // of the end marker from the PHIT
  UINT8 Poison;
  UINT32 PoolUsed = 0;
  UINT32 PoolCapacity = 0xFFFFFFFFu;
  unsigned Calls[static_cast<unsigned>(Service::Count)] = {};
  std::vector<ARMED> Faults[static_cast<unsigned>(Service::Count)];
  std::vector<PPI_RECORD> Ppis;
  std::vector<NOTIFY_RECORD> Notifies;
  std::vector<ModelHob> HobList;
  // The byte buffers of HOBs that Reset dropped, for the next HOBs whose bytes are known (a
  // database HOB holds up to 64 KiB, and a sequence publishes one at every End of PEI).
  std::vector<std::vector<UINT8>> SpareBytes;
};

// Word by word rather than through memcmp, which the fuzzers intercept and would take the
// model's own comparisons for the input's. The words are loaded in place (a GUID is 4-byte
// aligned): under AddressSanitizer a copy into locals is a call of its memcpy, and the model's
// GUID searches ran most of their time in it.
inline bool SameGuid(const EFI_GUID &Left, const EFI_GUID &Right) {
  using WORD = UINT32 __attribute__((may_alias));
  const WORD *L = reinterpret_cast<const WORD *>(&Left);
  const WORD *R = reinterpret_cast<const WORD *>(&Right);
  return ((L[0] ^ R[0]) | (L[1] ^ R[1]) | (L[2] ^ R[2]) | (L[3] ^ R[3])) == 0;
}

} // namespace kov::model

#endif
