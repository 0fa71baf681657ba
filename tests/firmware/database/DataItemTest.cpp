// Data items and their PPI descriptors as AddData builds them, the state each failing
// allocation leaves inside the record, and when GetData and AddData rebase.
#include "tests/firmware/database/ModulePlatform.h"

namespace kov::test {
namespace {

using kov::host::PeiService;

class DataItemTest : public ModulePlatform {
protected:
  CONFIG_DATABASE_PPI *BootWithSku() {
    CONFIG_DATABASE_PPI *This = Boot();
    EXPECT_EQ(This->CreateSku(This, 5, nullptr, "items"), EFI_SUCCESS);
    return This;
  }
};

TEST_F(DataItemTest, AddData_ThreeItems_LinksCopiesAndDescriptorsAsStored) {
  CONFIG_DATABASE_PPI *This = BootWithSku();
  const std::vector<Bytes> Blobs = {{1}, {2, 2}, {3, 3, 3}};
  const EFI_GUID Guids[3] = {UnitGuid(1), UnitGuid(2), UnitGuid(1)};
  for (int Index = 0; Index < 3; Index++) {
    ASSERT_EQ(This->AddData(This, &Guids[Index], Blobs[Index].data(),
                            static_cast<UINT32>(Blobs[Index].size())),
              EFI_SUCCESS);
  }
  SKU_RECORD *Sku = Instance(This)->CurrentSku;
  EXPECT_EQ(Sku->ItemCount, 3u);
  ASSERT_EQ(Emulator->Ppis().size(), 4u);

  LIST_ENTRY *Link = Sku->ItemList.ForwardLink;
  for (int Index = 0; Index < 3; Index++, Link = Link->ForwardLink) {
    ASSERT_NE(Link, &Sku->ItemList);
    DATA_ITEM *Item = DataItemFromLink(Link);
    EXPECT_TRUE(Emulator->InTempRam(Item));
    EXPECT_EQ(Item->Signature, SIGNATURE_32('S', 'K', 'U', 'D'));
    EXPECT_EQ(Item->Version, 1u);
    EXPECT_TRUE(SameGuid(Item->DataGuid, Guids[Index]));
    EXPECT_EQ(Item->DataSize, Blobs[Index].size());
    EXPECT_TRUE(Emulator->InTempRam(Item->Data)) << "the blob is a pool copy";
    EXPECT_EQ(
        Bytes(static_cast<UINT8 *>(Item->Data), static_cast<UINT8 *>(Item->Data) + Item->DataSize),
        Blobs[Index]);
    EXPECT_EQ(Link->BackLink->ForwardLink, Link);

    const EFI_PEI_PPI_DESCRIPTOR *Descriptor = Emulator->Ppis()[1 + Index].Descriptor;
    EXPECT_TRUE(Emulator->InTempRam(Descriptor));
    EXPECT_EQ(Descriptor->Flags, 0x80000010u);
    EXPECT_EQ(Descriptor->Guid, &Item->DataGuid) << "the item's own GUID, not the caller's";
    EXPECT_EQ(Descriptor->Ppi, This);
  }
  EXPECT_EQ(Link, &Sku->ItemList);
  EXPECT_EQ(Sku->ItemList.BackLink->ForwardLink, &Sku->ItemList);
}

struct AllocationFault {
  const char *Name;
  unsigned Nth; // AllocatePool call of AddData that fails: item, copy, descriptor
  bool Linked;
};

class DataItemAllocationFault : public DataItemTest,
                                public ::testing::WithParamInterface<AllocationFault> {};

TEST_P(DataItemAllocationFault, AddData_AllocationFails_LinksOnlyFromTheCopyOn) {
  CONFIG_DATABASE_PPI *This = BootWithSku();
  const EFI_GUID Guid = UnitGuid(9);
  const UINT8 Blob[4] = {4, 3, 2, 1};
  SKU_RECORD *Sku = Instance(This)->CurrentSku;
  const size_t PpisBefore = Emulator->Ppis().size();
  Emulator->InjectFault(PeiService::AllocatePool, GetParam().Nth, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(This->AddData(This, &Guid, Blob, 4), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Emulator->Ppis().size(), PpisBefore);
  if (!GetParam().Linked) {
    EXPECT_EQ(Sku->ItemCount, 0u);
    EXPECT_EQ(Sku->ItemList.ForwardLink, &Sku->ItemList);
    EXPECT_EQ(Sku->ItemList.BackLink, &Sku->ItemList);
    return;
  }
  EXPECT_EQ(Sku->ItemCount, 1u);
  ASSERT_NE(Sku->ItemList.ForwardLink, &Sku->ItemList);
  const DATA_ITEM *Item = DataItemFromLink(Sku->ItemList.ForwardLink);
  EXPECT_EQ(Item->DataSize, 4u);
  EXPECT_EQ(std::memcmp(Item->Data, Blob, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataItemAllocationFault,
                         ::testing::Values(AllocationFault{"Item", 1, false},
                                           AllocationFault{"Copy", 2, false},
                                           AllocationFault{"Descriptor", 3, true}),
                         [](const ::testing::TestParamInfo<AllocationFault> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(DataItemTest, AddData_BadArguments_AllocateNothing) {
  CONFIG_DATABASE_PPI *This = BootWithSku();
  const EFI_GUID Guid = UnitGuid(1);
  const UINT8 Blob = 1;
  const unsigned Allocations = Emulator->CallCount(PeiService::AllocatePool);
  EXPECT_EQ(This->AddData(This, nullptr, &Blob, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(This->AddData(This, &Guid, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(This->AddData(This, &Guid, &Blob, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Emulator->CallCount(PeiService::AllocatePool), Allocations);
  EXPECT_EQ(Instance(This)->CurrentSku->ItemCount, 0u);
}

TEST_F(DataItemTest, GetData_NullArgumentAfterMove_DoesNotRebase) {
  CONFIG_DATABASE_PPI *This = BootWithSku();
  const EFI_GUID Guid = UnitGuid(1);
  const UINT8 Blob = 0x77;
  ASSERT_EQ(This->AddData(This, &Guid, &Blob, 1), EFI_SUCCESS);
  ASSERT_EQ(Emulator->Migrate(-4096), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Moved = Locate();
  const UINTN Stale = reinterpret_cast<UINTN>(This);
  UINT8 Out = 0;
  UINT32 Size = 1;
  EXPECT_EQ(Moved->GetData(Moved, nullptr, &Out, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Moved->GetData(Moved, &Guid, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Moved->GetData(Moved, &Guid, &Out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Instance(Moved)->SelfAddress, Stale);
  EXPECT_EQ(Moved->GetData(Moved, &Guid, &Out, &Size), EFI_SUCCESS);
  EXPECT_EQ(Instance(Moved)->SelfAddress, reinterpret_cast<UINTN>(Moved));
  EXPECT_EQ(Out, 0x77);
}

TEST_F(DataItemTest, AddData_BadArgumentsAfterMove_RebaseFirst) {
  CONFIG_DATABASE_PPI *This = BootWithSku();
  ASSERT_EQ(Emulator->Migrate(4096), EFI_SUCCESS);
  CONFIG_DATABASE_PPI *Moved = Locate();
  ASSERT_NE(Moved, This);
  EXPECT_EQ(Moved->AddData(Moved, nullptr, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Instance(Moved)->SelfAddress, reinterpret_cast<UINTN>(Moved));
  EXPECT_TRUE(Emulator->InTempRam(Instance(Moved)->CurrentSku));
}

} // namespace
} // namespace kov::test
