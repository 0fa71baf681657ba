// The SKU record as CreateSku builds it, and GetSkuInfo's handling of a name copy that
// refuses, seen from inside the instance.
#include "tests/firmware/database/ModulePlatform.h"

namespace kov::test {
namespace {

class SkuRecordTest : public ModulePlatform {};

TEST_F(SkuRecordTest, CreateSku_Success_BuildsACompleteRecordInPool) {
  CONFIG_DATABASE_PPI *This = Boot();
  const EFI_GUID Guid = UnitGuid(3);
  ASSERT_EQ(This->CreateSku(This, 0xCAFEF00D, &Guid, "abc"), EFI_SUCCESS);
  const SKU_RECORD *Sku = Instance(This)->CurrentSku;
  ASSERT_NE(Sku, nullptr);
  EXPECT_TRUE(Emulator->InTempRam(Sku));
  EXPECT_EQ(Sku->Signature, SIGNATURE_32('S', 'K', 'U', 'D'));
  EXPECT_EQ(Sku->Version, 1u);
  EXPECT_EQ(Sku->SkuValue, 0xCAFEF00Du);
  EXPECT_TRUE(SameGuid(Sku->SkuGuid, Guid));
  // Pool is poisoned: the bytes after the NUL are zero only because the record is cleared.
  const CHAR8 Name[SKU_NAME_SIZE] = {'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(Sku->SkuName, Name, SKU_NAME_SIZE), 0);
  EXPECT_EQ(Sku->ItemList.ForwardLink, &Sku->ItemList);
  EXPECT_EQ(Sku->ItemList.BackLink, &Sku->ItemList);
  EXPECT_EQ(Sku->ItemCount, 0u);
}

TEST_F(SkuRecordTest, CreateSku_Again_LeavesTheEarlierRecordAsItWas) {
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_EQ(This->CreateSku(This, 1, nullptr, "first"), EFI_SUCCESS);
  const UINT8 Blob[2] = {1, 2};
  const EFI_GUID Guid = UnitGuid(1);
  ASSERT_EQ(This->AddData(This, &Guid, Blob, 2), EFI_SUCCESS);
  SKU_RECORD *First = Instance(This)->CurrentSku;
  SKU_RECORD Before;
  std::memcpy(&Before, First, sizeof(Before));
  ASSERT_EQ(This->CreateSku(This, 2, nullptr, "second"), EFI_SUCCESS);
  EXPECT_NE(Instance(This)->CurrentSku, First);
  EXPECT_EQ(std::memcmp(First, &Before, sizeof(Before)), 0);
}

TEST_F(SkuRecordTest, GetSkuInfo_NameBufferOverlapsTheStoredName_SkipsOnlyTheName) {
  CONFIG_DATABASE_PPI *This = Boot();
  const EFI_GUID Guid = UnitGuid(4);
  ASSERT_EQ(This->CreateSku(This, 77, &Guid, "overlap"), EFI_SUCCESS);
  SKU_RECORD *Sku = Instance(This)->CurrentSku;
  SKU_RECORD Before;
  std::memcpy(&Before, Sku, sizeof(Before));
  UINT32 Value = 0;
  EFI_GUID GuidOut = {};
  EXPECT_EQ(This->GetSkuInfo(This, &Value, &GuidOut, Sku->SkuName + 2), EFI_SUCCESS);
  EXPECT_EQ(Value, 77u);
  EXPECT_TRUE(SameGuid(GuidOut, Guid));
  EXPECT_EQ(std::memcmp(Sku, &Before, sizeof(Before)), 0) << "the refused copy wrote";
}

TEST_F(SkuRecordTest, GetSkuInfo_NameCopy_MeasuresOnlyTheNameAndItsNulAsDestination) {
  // The destination's size is the stored name's length plus one, not the field's 16 bytes:
  // a caller's buffer that ends before the stored name does not overlap it, even when 16
  // bytes from its start would. Here the buffer is the last 8 bytes of the record's SkuGuid.
  CONFIG_DATABASE_PPI *This = Boot();
  ASSERT_EQ(This->CreateSku(This, 1, nullptr, "abc"), EFI_SUCCESS);
  SKU_RECORD *Sku = Instance(This)->CurrentSku;
  CHAR8 *JustBelow = reinterpret_cast<CHAR8 *>(&Sku->SkuGuid.Data4[0]);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(JustBelow) + 8, reinterpret_cast<uintptr_t>(Sku->SkuName));
  EXPECT_EQ(This->GetSkuInfo(This, nullptr, nullptr, JustBelow), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(JustBelow, "abc", 4), 0) << "the copy was refused";
  EXPECT_EQ(Sku->SkuGuid.Data4[4], 0) << "more than the name and its NUL was written";
}

} // namespace
} // namespace kov::test
