// The UEFI tables the later-phase code of ours reads: the system table, its configuration
// table, the console's text output, the runtime services' ResetSystem, the boot services'
// pool and page allocation, events (signaled ones, event groups, protocol notifications),
// HandleProtocol, InstallConfigurationTable and LocateProtocol, the loaded image protocol, the ACPI
// table protocol and the TCG2 protocol's HashLogExtendEvent. Only the members we call are typed;
// every other slot is kept as a pointer so that each offset is the one of the public layout. The
// layouts follow the pointer width: IA-32 (pointers and UINTN 4 bytes, EFIAPI cdecl) and X64 (8
// bytes, the Microsoft x64 convention); both are checked below.
#ifndef KOV_FIRMWARE_UEFI_UEFI_TYPES_H
#define KOV_FIRMWARE_UEFI_UEFI_TYPES_H

#include "firmware/foundation/PiTypes.h"

typedef VOID *EFI_HANDLE;

// 7739F24C-93D7-11D4-9A3A-0090273FC14D: the configuration table entry naming the HOB list.
inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// 5B1B31A1-9562-11D2-8E3F-00A0C969723B: the loaded image protocol.
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C: the ACPI table protocol.
inline constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Writes the NUL-terminated UCS-2 String at the cursor. EFI_SUCCESS, a warning (a glyph it
// could not show), or an error (EFI_DEVICE_ERROR, EFI_UNSUPPORTED) when nothing could be shown.
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  VOID *Mode;
};

typedef UINT32 EFI_RESET_TYPE;
constexpr EFI_RESET_TYPE EFI_RESET_COLD = 0;
constexpr EFI_RESET_TYPE EFI_RESET_WARM = 1;
constexpr EFI_RESET_TYPE EFI_RESET_SHUTDOWN = 2;

// Resets or powers off the platform; does not return (a fake of the host tests does).
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, const VOID *ResetData);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  VOID *GetVariable;
  VOID *GetNextVariableName;
  VOID *SetVariable;
  VOID *GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
};

typedef UINT64 EFI_PHYSICAL_ADDRESS;

// EFI_MEMORY_TYPE: what memory is for, and so whether it survives ExitBootServices.
typedef UINT32 EFI_MEMORY_TYPE;
constexpr EFI_MEMORY_TYPE EFI_BOOT_SERVICES_DATA = 4;
constexpr EFI_MEMORY_TYPE EFI_RUNTIME_SERVICES_DATA = 6; // kept by the OS for the firmware's
                                                         // runtime, never reclaimed
constexpr EFI_MEMORY_TYPE EFI_ACPI_RECLAIM_MEMORY = 9;   // the OS may take it back once it
                                                         // has read the ACPI tables

// Allocates Size bytes of PoolType into *Buffer (8-byte aligned). EFI_SUCCESS;
// EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER for a bad type or a null Buffer.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
// Returns a buffer of AllocatePool. EFI_SUCCESS, or EFI_INVALID_PARAMETER for a bad one.
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);

// The protocol interface that Handle supports under Protocol, in *Interface.
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                VOID **Interface);

// Adds, replaces (the same Guid) or, with a null Table, removes a configuration table entry.
// EFI_SUCCESS; EFI_NOT_FOUND removing an entry that is not there; EFI_OUT_OF_RESOURCES;
// EFI_INVALID_PARAMETER for a null Guid.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);

// The first interface installed under Protocol, in *Interface (Registration null).
// EFI_SUCCESS; EFI_NOT_FOUND when none is; EFI_INVALID_PARAMETER for a null Interface.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                                VOID **Interface);

typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
constexpr EFI_TPL TPL_CALLBACK = 8;
// An event whose notification function runs when it is signaled.
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;

// 02CE967A-DD7E-4FFC-9EE7-810CF0470880: the event group signaled at the end of DXE, before any
// driver or program that is not part of the platform runs.
inline constexpr EFI_GUID EFI_END_OF_DXE_EVENT_GROUP_GUID = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
// 7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B: the event group signaled when a boot option is about to
// be started.
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// Runs at the event's TPL when the event is signaled, with the context given at its creation.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// Creates an event of Type (EVT_NOTIFY_SIGNAL: NotifyFunction runs at NotifyTpl when it is
// signaled) into *Event. EFI_SUCCESS; EFI_INVALID_PARAMETER; EFI_OUT_OF_RESOURCES.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                             EFI_EVENT *Event);
// The same, the event joining the group EventGroup: signaling any event of the group signals
// every one.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID *NotifyContext,
                                                const EFI_GUID *EventGroup, EFI_EVENT *Event);
// Closes Event (also from its own notification function): it is never signaled again.
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// Signals Event whenever an interface is installed under Protocol; *Registration is the key
// LocateProtocol takes to find the interfaces installed since. EFI_SUCCESS;
// EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTpl;
  VOID *RestoreTpl;
  VOID *AllocatePages;
  VOID *FreePages;
  VOID *GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  VOID *CheckEvent;
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  VOID *LocateHandle;
  VOID *LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

struct EFI_ACPI_TABLE_PROTOCOL;

// Copies the AcpiTableBufferSize bytes of the table at AcpiTableBuffer (its checksum fixed),
// links the copy into the RSDT/XSDT and gives a key for UninstallAcpiTable. EFI_SUCCESS;
// EFI_INVALID_PARAMETER (a null buffer or key, or a size that disagrees with the table's
// Length); EFI_OUT_OF_RESOURCES; EFI_ACCESS_DENIED.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                              const VOID *AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize,
                                                              UINTN *TableKey);
// Removes the table installed under TableKey. EFI_SUCCESS, or EFI_NOT_FOUND.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                                UINTN TableKey);

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};

// 607F766C-7455-42BE-930B-E4D76DB2720F: the TCG2 protocol (a TPM 2.0's measurement service).
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

// The header of an event given to HashLogExtendEvent, packed.
constexpr UINT32 EFI_TCG2_EVENT_HEADER_SIZE = 14;
constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;    // EFI_TCG2_EVENT_HEADER_SIZE
  UINT16 HeaderVersion; // EFI_TCG2_EVENT_HEADER_VERSION
  UINT32 PCRIndex;
  UINT32 EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == EFI_TCG2_EVENT_HEADER_SIZE, "TCG2 event header");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4, "TCG2 event header");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6, "TCG2 event header");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10, "TCG2 event header");

// An event: Size (of the whole event, these 18 bytes included), the header, then the
// Size - 18 bytes of event data, packed.
struct EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT) == 18, "EFI_TCG2_EVENT");
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4, "EFI_TCG2_EVENT");

struct EFI_TCG2_PROTOCOL;

// Hashes the DataToHashLen bytes at DataToHash into each active PCR bank, extends
// Event->Header.PCRIndex with the digests and logs the event (its data as given). Flags 0.
// EFI_SUCCESS; EFI_DEVICE_ERROR (the TPM failed the command); EFI_VOLUME_FULL (the event was
// extended but the log is full); EFI_INVALID_PARAMETER; EFI_UNSUPPORTED.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *Event);

struct EFI_TCG2_PROTOCOL {
  VOID *GetCapability;
  VOID *GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  VOID *SubmitCommand;
  VOID *GetActivePcrBanks;
  VOID *SetActivePcrBanks;
  VOID *GetResultOfSetActivePcrBanks;
};

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// What the image loader knows of a started image; LoadOptions is the command line the Shell
// passes (UCS-2), or nothing (LoadOptionsSize 0) for a removable-media boot program.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  UINT32 ImageCodeType;
  UINT32 ImageDataType;
  VOID *Unload;
};

// An application's or a driver's entry point.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable);

#if KOV_PI_IA32
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "ConOut");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64, "EFI_RUNTIME_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 96, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_ACPI_TABLE_PROTOCOL, UninstallAcpiTable) == 4, "ACPI table protocol");
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8, "TCG2 protocol");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "TCG2 protocol");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "EFI_CONFIGURATION_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 28, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "loaded image");
#else
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8, "ConOut");
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104, "EFI_RUNTIME_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368, "EFI_BOOT_SERVICES");
static_assert(offsetof(EFI_ACPI_TABLE_PROTOCOL, UninstallAcpiTable) == 8, "ACPI table protocol");
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16, "TCG2 protocol");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56, "TCG2 protocol");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "EFI_SYSTEM_TABLE");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48, "loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56, "loaded image");
#endif

#endif
