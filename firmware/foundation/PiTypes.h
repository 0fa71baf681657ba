// The PI types, status values, descriptors, services table and HOB layouts that the module
// and its host tools share. Written for IA-32: pointers, sizes and byte counts are 32 bits,
// and every function reached through a PI table uses cdecl (arguments on the stack, removed
// by the caller).
//
// The later-phase code (the HOB reader and the UEFI application) also compiles for X64:
// pointers, UINTN and EFI_STATUS are 64 bits there, EFIAPI is the Microsoft x64 convention,
// and the error bit is bit 63. The byte layouts of GUIDs and HOBs are the same on both; the
// PEI tables, which hold pointers, are checked at their IA-32 layout only.
// The guard keeps its first name: the headers kovdb header generates test it to leave these
// types to this header when both are included.
#ifndef KOV_FOUNDATION_PI_TYPES_H
#define KOV_FOUNDATION_PI_TYPES_H

#include <stddef.h>

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef char CHAR8;
typedef UINT16 CHAR16;
typedef UINT8 BOOLEAN;
typedef __UINTPTR_TYPE__ UINTN;
typedef void VOID;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4, "fixed widths");
static_assert(sizeof(UINT64) == 8 && sizeof(CHAR8) == 1 && sizeof(BOOLEAN) == 1, "fixed widths");
#if defined(__x86_64__)
static_assert(sizeof(void *) == 8 && sizeof(UINTN) == 8, "X64: pointers are 64 bits");
#define KOV_PI_IA32 0
// The X64 UEFI calling convention: the Microsoft x64 one.
#define EFIAPI __attribute__((ms_abi))
#else
static_assert(sizeof(void *) == 4 && sizeof(UINTN) == 4, "IA-32: pointers are 32 bits");
#define KOV_PI_IA32 1
// The IA-32 PI calling convention: cdecl.
#define EFIAPI __attribute__((cdecl))
#endif

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// Four ASCII characters as a little-endian word, so that the bytes in memory read A B C D.
#define SIGNATURE_32(A, B, C, D)                                                                   \
  ((UINT32)(UINT8)(A) | ((UINT32)(UINT8)(B) << 8) | ((UINT32)(UINT8)(C) << 16) |                   \
   ((UINT32)(UINT8)(D) << 24))

// ---- Status values -------------------------------------------------------------------------

// UINTN wide: UINT32 on IA-32, 64 bits on X64, with the error bit at the top either way.
typedef UINTN EFI_STATUS;

#if KOV_PI_IA32
#define EFI_ERROR_BIT 0x80000000u
#else
#define EFI_ERROR_BIT 0x8000000000000000ull
#endif
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
// Warnings: top bit clear and not zero; the operation succeeded.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// True when the status is an error (its top bit is set); warnings are not errors.
#define EFI_ERROR(Status) (((EFI_STATUS)(Status)&EFI_ERROR_BIT) != 0)

// ---- GUID ------------------------------------------------------------------------------------

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
static_assert(offsetof(EFI_GUID, Data1) == 0 && offsetof(EFI_GUID, Data2) == 4, "EFI_GUID");
static_assert(offsetof(EFI_GUID, Data3) == 6 && offsetof(EFI_GUID, Data4) == 8, "EFI_GUID");

// ---- PPI and notify descriptors --------------------------------------------------------------

struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
    const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
    VOID *Ppi);

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  VOID *Ppi;
};
#if KOV_PI_IA32
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "EFI_PEI_PPI_DESCRIPTOR");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Flags) == 0, "EFI_PEI_PPI_DESCRIPTOR");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4, "EFI_PEI_PPI_DESCRIPTOR");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8, "EFI_PEI_PPI_DESCRIPTOR");
#endif

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
#if KOV_PI_IA32
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "EFI_PEI_NOTIFY_DESCRIPTOR");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Flags) == 0, "EFI_PEI_NOTIFY_DESCRIPTOR");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == 4, "EFI_PEI_NOTIFY_DESCRIPTOR");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8, "EFI_PEI_NOTIFY_DESCRIPTOR");
#endif

// 605EA650-C65C-42E1-BA80-91A52AB618C6: the End of PEI Phase PPI, installed by the PEI
// Foundation when the phase ends.
inline constexpr EFI_GUID EFI_END_OF_PEI_PHASE_PPI_GUID = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};

// ---- PEI services table ----------------------------------------------------------------------

typedef VOID *EFI_PEI_FILE_HANDLE; // the address of an FFS file's header
typedef VOID *EFI_PEI_FV_HANDLE;   // the address of a firmware volume's header
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;

constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
// The Instance-th firmware volume (0 = the boot volume) the Foundation knows.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
// The next file of SearchType (EFI_FV_FILETYPE_ALL: any) in the volume after *FileHandle
// (null: from the first file).
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(const EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
// The data (just past the section header) of the first section of SectionType in the file.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA)(const EFI_PEI_SERVICES **PeiServices,
                                                          EFI_SECTION_TYPE SectionType,
                                                          EFI_PEI_FILE_HANDLE FileHandle,
                                                          VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);

// The PEIM entry point: file handle and services pointer; returns a status.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices);

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull; // "PEI SERV"

// The services table. The services our modules call are typed; the other slots are kept so
// that every offset is the PI one.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  VOID *ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  VOID *GetBootMode;
  VOID *SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA FfsFindSectionData;
  VOID *InstallPeiMemory;
  VOID *AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  VOID *CopyMem;
  VOID *SetMem;
};
#if KOV_PI_IA32
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 0x3C, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 0x40, "EFI_PEI_SERVICES");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C, "EFI_PEI_SERVICES");
static_assert(sizeof(EFI_PEI_SERVICES) == 0x58, "EFI_PEI_SERVICES");
#endif

// ---- HOBs ------------------------------------------------------------------------------------

constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0, "EFI_HOB_GENERIC_HEADER");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2, "EFI_HOB_GENERIC_HEADER");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4, "EFI_HOB_GENERIC_HEADER");

// A GUID-extension HOB: the header and Name, then its data up to HobLength.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE");
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "EFI_HOB_GUID_TYPE");

typedef UINT64 EFI_PHYSICAL_ADDRESS;

// The handoff information table (PHIT), the first HOB of every list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "EFI_HOB_HANDOFF_INFO_TABLE");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8, "PHIT");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12, "PHIT");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "PHIT");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 24, "PHIT");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32, "PHIT");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40, "PHIT");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "PHIT");

// ---- IA-32 descriptor-table register ---------------------------------------------------------

// What SIDT stores: a 16-bit limit, then the 32-bit base.
struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINT32 Base;
} __attribute__((packed));
static_assert(sizeof(IA32_DESCRIPTOR) == 6, "IA32_DESCRIPTOR");
static_assert(offsetof(IA32_DESCRIPTOR, Base) == 2, "IA32_DESCRIPTOR");

#endif
