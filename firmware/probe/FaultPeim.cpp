#include "firmware/probe/FaultPeim.h"

#include "firmware/foundation/Cpu.h"
#include "firmware/foundation/PeiAccess.h"
#include "firmware/include/ConfigDatabase.h"
#include "firmware/probe/ProbeOutput.h"

namespace {

// What the foreign block holds: four junk words where a database instance keeps its
// signature, version, record pointer and self address, then an interface of six words that
// do not carry the database's signature, then (apart from the interface) the descriptor.
struct FOREIGN_BLOCK {
  UINT32 Below[4];
  UINT32 Interface[6];
  UINT32 Gap[2];
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
};

constexpr UINT32 JUNK = 0x5A5A0000u;

// The constant one, in the image: it stays where the image is.
constexpr FOREIGN_BLOCK CONSTANT_BLOCK = {
    {JUNK, JUNK + 1, JUNK + 2, JUNK + 3},
    {JUNK + 4, JUNK + 5, 0, 0, 0, 0},
    {0, 0},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &CONFIG_DATABASE_PPI_GUID,
     const_cast<UINT32 *>(CONSTANT_BLOCK.Interface)}};

} // namespace

extern "C" EFI_STATUS EFIAPI FaultPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                            const EFI_PEI_SERVICES **PeiServices) {
  (void)PeiServices;
  VOID *Section = nullptr;
  if (EFI_ERROR(FindSectionData(FAULT_PEIM_RAW_SECTION, FileHandle, &Section)) ||
      Section == nullptr) {
    return EFI_SUCCESS;
  }
  const UINT8 Mode = *static_cast<const UINT8 *>(Section);
  // Its own prefix: the probe's report (kovprobe lines) stays as the probe wrote it.
  ProbeText("kovfault:");
  ProbeField("mode", Mode);
  if (Mode == FAULT_PEIM_HANG) {
    ProbeEndLine();
    for (;;) {
      CpuPause();
    }
  }
  if (Mode != FAULT_PEIM_FOREIGN_PPI) {
    ProbeEndLine();
    return EFI_SUCCESS;
  }
  FOREIGN_BLOCK *Block = static_cast<FOREIGN_BLOCK *>(AllocZeroPool(sizeof(FOREIGN_BLOCK)));
  ProbeField("pool", static_cast<UINT32>(reinterpret_cast<UINTN>(Block)));
  ProbeField("constant", static_cast<UINT32>(reinterpret_cast<UINTN>(&CONSTANT_BLOCK)));
  ProbeEndLine();
  const EFI_PEI_SERVICES **Services = GetPeiServices();
  EFI_STATUS Status = (*Services)->InstallPpi(Services, &CONSTANT_BLOCK.Descriptor);
  if (Block == nullptr || EFI_ERROR(Status)) {
    return Status;
  }
  const UINTN Interface = reinterpret_cast<UINTN>(Block->Interface);
  Block->Below[0] = JUNK;
  Block->Below[1] = 1;
  Block->Below[2] = static_cast<UINT32>(Interface + 8);    // a "record" inside the block
  Block->Below[3] = static_cast<UINT32>(Interface - 4096); // a "self address" 4 KiB off
  Block->Interface[0] = JUNK + 4;
  Block->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Block->Descriptor.Guid = &CONFIG_DATABASE_PPI_GUID;
  Block->Descriptor.Ppi = Block->Interface;
  Services = GetPeiServices();
  Status = (*Services)->InstallPpi(Services, &Block->Descriptor);
  return Status;
}
