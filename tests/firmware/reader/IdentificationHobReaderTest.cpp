// The identification HOB reader against version-1 data with one field changed at a time, each
// input ending at an inaccessible page so that a read past the bytes given faults; and the
// ends of the tables of source and reason names.
#include "firmware/reader/IdentificationHobReader.h"

#include "tests/firmware/foundation/GuardedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Preset into Fault before a call. Offset 0 is itself a fault the reader reports, for a short
// input or a wrong version, so a preset of 0 could not show that a successful read leaves Fault
// alone.
constexpr UINTN UNTOUCHED = 0xA5A5A5A5;

// The record that each row edits. Clearing it first matters: the reader refuses a non-zero byte
// after the name's NUL, so the unused end of SkuName has to be 0, and Reason has to hold a known
// value.
BOARD_IDENTITY WellFormed() {
  BOARD_IDENTITY Identity;
  std::memset(&Identity, 0, sizeof(Identity));
  Identity.Version = BOARD_IDENTITY_VERSION;
  Identity.Source = BOARD_ID_SOURCE_FW_CFG;
  Identity.Raw = 3;
  Identity.Flags = BOARD_IDENTITY_FLAG_ID | BOARD_IDENTITY_FLAG_SKU;
  Identity.Id = 3;
  Identity.SkuIndex = 1;
  Identity.SkuValue = 0x17;
  // Copies 8 characters and no NUL; the cleared bytes 8 to 15 of SkuName end the name.
  std::memcpy(Identity.SkuName, "qemu-q35", 8);
  return Identity;
}

TEST(IdentificationHobReaderTest, ReadBoardIdentity_OneFieldChanged_RefusedWhenMalformed) {
  struct Row {
    const char *Name;
    void (*Edit)(BOARD_IDENTITY &Data);
    // Both the count of bytes placed and the count the reader is told. 47 cuts off the last byte
    // of Reason, which starts at 0x2C and ends at 48.
    size_t Size;
    EFI_STATUS Status;
    UINTN Fault; // the field refused; UNTOUCHED when the data is read
  } Rows[] = {
      {"well-formed", [](BOARD_IDENTITY &) {}, 48, EFI_SUCCESS, UNTOUCHED},
      {"47 bytes", [](BOARD_IDENTITY &) {}, 47, EFI_VOLUME_CORRUPTED, 0},
      {"no bytes", [](BOARD_IDENTITY &) {}, 0, EFI_VOLUME_CORRUPTED, 0},
      {"version 0", [](BOARD_IDENTITY &Data) { Data.Version = 0; }, 48, EFI_UNSUPPORTED, 0x00},
      {"version 2", [](BOARD_IDENTITY &Data) { Data.Version = 2; }, 48, EFI_UNSUPPORTED, 0x00},
      {"version 2 and an unknown source: the version decides",
       [](BOARD_IDENTITY &Data) {
         // Two fields are wrong at once. The expected fault of 0x00, not the 0x04 of Source, fixes
         // the order of the checks: the version is judged before the fields whose meaning depends
         // on it.
         Data.Version = 2;
         Data.Source = BOARD_ID_SOURCE_COUNT;
       },
       48, EFI_UNSUPPORTED, 0x00},
      {"the last source", [](BOARD_IDENTITY &Data) { Data.Source = BOARD_ID_SOURCE_COUNT - 1; }, 48,
       EFI_SUCCESS, UNTOUCHED},
      {"an unknown source", [](BOARD_IDENTITY &Data) { Data.Source = BOARD_ID_SOURCE_COUNT; }, 48,
       EFI_VOLUME_CORRUPTED, 0x04},
      {"every known flag", [](BOARD_IDENTITY &Data) { Data.Flags = BOARD_IDENTITY_KNOWN_FLAGS; },
       48, EFI_SUCCESS, UNTOUCHED},
      {"an unknown flag", [](BOARD_IDENTITY &Data) { Data.Flags = 0x8; }, 48, EFI_VOLUME_CORRUPTED,
       0x0C},
      {"the last reason",
       [](BOARD_IDENTITY &Data) { Data.Reason = BOARD_IDENTITY_REASON_COUNT - 1; }, 48, EFI_SUCCESS,
       UNTOUCHED},
      {"an unknown reason", [](BOARD_IDENTITY &Data) { Data.Reason = BOARD_IDENTITY_REASON_COUNT; },
       48, EFI_VOLUME_CORRUPTED, 0x2C},
      {"a name of 15",
       [](BOARD_IDENTITY &Data) { std::memcpy(Data.SkuName, "abcdefghijklmno", 15); }, 48,
       EFI_SUCCESS, UNTOUCHED},
      {"a name without its NUL", [](BOARD_IDENTITY &Data) { std::memset(Data.SkuName, 'x', 16); },
       48, EFI_VOLUME_CORRUPTED, 0x1C},
      {"a byte after the NUL", [](BOARD_IDENTITY &Data) { Data.SkuName[10] = 'x'; }, 48,
       EFI_VOLUME_CORRUPTED, 0x1C},
      {"a NUL first, the name after it", [](BOARD_IDENTITY &Data) { Data.SkuName[0] = 0; }, 48,
       EFI_VOLUME_CORRUPTED, 0x1C},
      {"no name", [](BOARD_IDENTITY &Data) { std::memset(Data.SkuName, 0, 16); }, 48, EFI_SUCCESS,
       UNTOUCHED},
  };
  kov::test::GuardedPage Page;
  for (const Row &Case : Rows) {
    SCOPED_TRACE(Case.Name);
    BOARD_IDENTITY Data = WellFormed();
    Case.Edit(Data);
    const UINT8 *Placed = Page.PlaceAtTail(&Data, Case.Size);
    BOARD_IDENTITY Identity;
    // A fill other than 0 shows whether the reader wrote the output. After a refusal the output
    // must be all zeros, so neither this fill nor a half-copied record may remain.
    std::memset(&Identity, 0xA5, sizeof(Identity));
    UINTN Fault = UNTOUCHED;
    EXPECT_EQ(ReadBoardIdentity(Placed, Case.Size, &Identity, &Fault), Case.Status);
    EXPECT_EQ(Fault, Case.Fault);
    BOARD_IDENTITY Expected;
    std::memset(&Expected, 0, sizeof(Expected));
    if (Case.Status == EFI_SUCCESS) {
      Expected = Data;
    }
    EXPECT_EQ(std::memcmp(&Identity, &Expected, sizeof(Identity)), 0);
    // Fault is optional: the same input without it must give the same status.
    EXPECT_EQ(ReadBoardIdentity(Placed, Case.Size, &Identity, nullptr), Case.Status);
  }
  // Bytes past the 48 of version 1 are not read.
  const UINT8 Longer[64] = {};
  BOARD_IDENTITY Data = WellFormed();
  // The 64 zero bytes go in first and the record then overwrites the first 48, which leaves 16
  // bytes between the record and the inaccessible page.
  std::memcpy(Page.PlaceAtTail(Longer, sizeof(Longer)), &Data, sizeof(Data));
  BOARD_IDENTITY Identity;
  EXPECT_EQ(ReadBoardIdentity(Page.Tail(sizeof(Longer)), sizeof(Longer), &Identity, nullptr),
            EFI_SUCCESS);
  // The size is a valid 48 here, so the status can come from the null pointer alone.
  EXPECT_EQ(ReadBoardIdentity(nullptr, 48, &Identity, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadBoardIdentity(&Data, 48, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// The tables end where the values do: the last of each is named, the next is not.
TEST(IdentificationHobReaderTest, Names_LastValueNamed_NoneOutside) {
  EXPECT_STREQ(IdentitySourceName(BOARD_ID_SOURCE_FW_CFG), "fw-cfg");
  EXPECT_STREQ(IdentityReasonName(BOARD_IDENTITY_NO_ID), "no-id");
  // COUNT is the first value past the table. 0xFFFFFFFF would be -1 in a signed comparison and so
  // pass as below the count.
  for (const UINT32 Outside : {BOARD_ID_SOURCE_COUNT, 0xFFFFFFFFu}) {
    EXPECT_EQ(IdentitySourceName(Outside), nullptr);
  }
  for (const UINT32 Outside : {BOARD_IDENTITY_REASON_COUNT, 0xFFFFFFFFu}) {
    EXPECT_EQ(IdentityReasonName(Outside), nullptr);
  }
}

} // namespace
