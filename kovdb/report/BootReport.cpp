/*
 * Turns the results of one boot into a text report and a JSON document. BootReportText and
 * BootReportJson each add the emulated or the QEMU section when its results are present, then the
 * part common to both platforms. The builders only read BootResults, and its Board must be set
 * because it is followed without a test, while a null Family just drops the family sections. A
 * result that is absent becomes a short phrase in the text, and null or a left-out key in the
 * JSON. IdentityCheck stands apart: it compares the identification HOBs with what the family
 * description selects and returns a Check.
 */
#include "kovdb/report/BootReport.h"

#include "firmware/include/BoardData.h"
#include "kovdb/io/Io.h"
#include "kovdb/module/Module.h"
#include "kovdb/report/HobListReport.h"

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

// Done is not among the keys, so a read that never took place would look like a real one here. A
// caller that can hold such a read has to test Done first, as AddEmulatedJson does.
Json SkuReadJson(const SkuRead &Sku) {
  return {{"status", StatusName(Sku.Status)},
          {"value", Sku.Value},
          {"guid", GuidToString(Sku.Guid)},
          {"name", Printable(Sku.Name)},
          {"same", Sku.Same}};
}

// Absent figures become null instead of zeros, which keeps a module that was not counted apart
// from one with a count of 0.
Json FiguresJson(const std::optional<kov::host::GuestCallFigures> &Figures) {
  if (!Figures) {
    return nullptr;
  }
  return {{"instructions", Figures->Instructions},
          {"instructionsInterruptsOff", Figures->InstructionsInterruptsOff},
          {"stackBytes", Figures->StackBytes}};
}

// ---- the sections both platforms show ---------------------------------------------------------

// The timeline, every database HOB (or "none"), the HOB table; or why the list did not decode;
// where it was saved.
std::string HobListText(const BootResults &Results, const ReportOptions &Options) {
  // The items are shown by label and field as the board description gives them.
  const std::optional<FamilyDescription> Single =
      Results.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(*Results.Board));
  // Without a family, Board points into Single, so Single has to stay in scope for as long as
  // Board is used. With a family, Single is empty and the arm that dereferences it is not
  // evaluated.
  const FamilyDescription *Board = Results.Family != nullptr ? Results.Family : &*Single;
  std::string Text;
  // There are three outcomes: a decoded list is shown in full, a decode error is shown as its
  // reason, and with neither the report says nothing about the list.
  if (Results.List) {
    const DecodedHobList &List = *Results.List;
    Text += "\n" + PerfTimelineText(List);
    for (const DecodedDatabase &Database : List.Databases) {
      // Known is made anew for each database, since the items are matched against that one HOB.
      // Only its address is handed on, so it has to outlive the call below.
      const KnownItems Known = KnownItemsOf(*Board, Database);
      Text += "\n" + DatabaseText(Database, List, Options, &Known);
    }
    if (List.Databases.empty()) {
      Text += "\nDatabase HOB: none\n";
    }
    Text += "\n" + HobTableText(List);
  } else if (!Results.DecodeError.empty()) {
    Text += "\nThe HOB list does not decode: " + Results.DecodeError + "\n";
  }
  // Independent of the decoding above: a list that did not decode can still have been saved, and
  // the path is then shown after the error.
  if (!Results.SavePath.empty()) {
    Text += "\nHOB list saved to " + Printable(Results.SavePath) +
            StringPrintf(" (%zu bytes)\n", Results.HobList.size() + 32);
  }
  return Text;
}

std::string ChecksText(const BootResults &Results) {
  // Only failures are counted and the passes follow by subtraction, so the two figures always add
  // up to the number of checks: 7 checks with 2 failed give "5 passed, 2 failed".
  size_t Failed = 0;
  for (const Check &Entry : Results.Checks) {
    Failed += Entry.Passed ? 0 : 1;
  }
  std::string Text =
      StringPrintf("\nChecks: %zu passed, %zu failed\n", Results.Checks.size() - Failed, Failed);
  for (const Check &Entry : Results.Checks) {
    // A failed check carries its detail; a passed one is shown in the sections above.
    Text += Entry.Passed ? "  PASS  " + Entry.Name + "\n"
                         : "  FAIL  " + Entry.Name + ": " + Entry.Detail + "\n";
  }
  Text += "\nVerdict: " + (Results.Verdict.empty() ? std::string("none") : Results.Verdict) + "\n";
  Text += Results.Passed() ? "Result: PASS\n" : "Result: FAIL\n";
  return Text;
}

// "hobList", "databases" and "performance" (or the decode error under "hobList"), the
// reader's status under "reader", "saved", "checks", "verdict" and "passed".
void AddCommonJson(Json &Result, const BootResults &Results) {
  const BoardDescription &Board = *Results.Board;
  // Both arms of each conditional are wrapped in Json so that they share one type and a missing
  // GUID or name comes out as null. A name that is present but empty stays an empty string, so the
  // two cases can be told apart.
  Result["board"] = {{"path", Board.Path},
                     {"description", Board.Description},
                     {"sku",
                      {{"value", Board.SkuValue},
                       {"guid", Board.SkuGuid ? Json(GuidToString(*Board.SkuGuid)) : Json(nullptr)},
                       {"name", Board.SkuName ? Json(*Board.SkuName) : Json(nullptr)}}}};
  // Started as an explicit array so that a boot without identification HOBs gives [] and not null,
  // which is what a default Json would be. The other arrays in these builders start the same way.
  Json IdentityDocuments = Json::array();
  for (const BoardIdentity &Identity : Results.Identities) {
    IdentityDocuments.push_back(IdentityJson(Identity));
  }
  Result["identification"] = IdentityDocuments;
  const std::optional<FamilyDescription> Single =
      Results.Family != nullptr ? std::nullopt : std::optional(FamilyOfBoard(Board));
  const FamilyDescription *Described = Results.Family != nullptr ? Results.Family : &*Single;
  // The keys "databases" and "performance" exist only when the list decoded. Otherwise "hobList"
  // is an object whose one key is "error", so a consumer has to look for that key before it reads
  // the list.
  if (Results.List) {
    Json Databases = Json::array();
    for (const DecodedDatabase &Database : Results.List->Databases) {
      const KnownItems Known = KnownItemsOf(*Described, Database);
      Databases.push_back(DatabaseJson(Database, &Known));
    }
    Result["hobList"] = HobListJson(*Results.List);
    Result["databases"] = Databases;
    Result["performance"] = PerfJson(*Results.List);
  } else {
    Result["hobList"] = {{"error", Results.DecodeError}};
  }
  // The reader's status is reported whether or not the list decoded above, because it is a
  // separate result. "valid" repeats it as a boolean, true for EFI_SUCCESS alone.
  Result["reader"] = {{"status", StatusName(Results.ReaderStatus)},
                      {"valid", Results.ReaderStatus == EFI_SUCCESS}};
  Result["saved"] = Results.SavePath.empty() ? Json(nullptr) : Json(Results.SavePath);
  Json CheckArray = Json::array();
  for (const Check &Entry : Results.Checks) {
    CheckArray.push_back(
        {{"name", Entry.Name}, {"passed", Entry.Passed}, {"detail", Entry.Detail}});
  }
  Result["checks"] = CheckArray;
  Result["verdict"] = Results.Verdict;
  Result["passed"] = Results.Passed();
}

// ---- the emulated platform ------------------------------------------------------------------

// What the description says the board ID selects.
std::string EmulatedFamilyText(const BootResults &Results) {
  // Family is followed without a test, so the caller has to make sure it is not null, as
  // EmulatedText does.
  const FamilyDescription &Family = *Results.Family;
  const uint32_t BoardId = Results.BoardId;
  std::string Text = "Board family (version " + std::to_string(Family.Version) + ", " +
                     std::to_string(Family.Skus.size()) +
                     (Family.Skus.size() == 1 ? " SKU" : " SKUs") + ")\n";
  Text += "  identification  " + IdentifyText(Family.Identify) + "\n";
  Text += "  board ID        " + std::to_string(BoardId) + ", presented as raw value " +
          Hex(Family.Identify.PresentedRaw(BoardId)) + "\n";
  // Held and ExpectedSku together pick one of three texts. If an ID 5 is listed by a SKU, the line
  // says "its IDs hold 5"; if no SKU lists it but one is expected all the same, that SKU is shown
  // as the fallback; with no expected SKU the line says that nothing is stored.
  const std::optional<size_t> Held = Family.SkuOfId(BoardId);
  Text +=
      "  expected SKU    " +
      (Results.ExpectedSku ? Printable(Family.SkuLabel(*Results.ExpectedSku)) + " (" +
                                 (Held ? "its IDs hold " + std::to_string(BoardId)
                                       : std::string("the fallback: no SKU holds the ID")) +
                                 ")"
                           : std::string("none: no SKU holds the ID and there is no fallback, so "
                                         "nothing is stored")) +
      "\n";
  return Text;
}

// Returns lines without indent or line end, which EmulatedText adds. A native build has no volume,
// addresses or entry figures to show, so it returns its single line before any of those fields is
// read.
std::vector<std::string> ModuleLines(const ModuleResults &Module) {
  if (!Module.Image) {
    return {"native build of the module, linked into kovdb (--native)"};
  }
  std::vector<std::string> Lines;
  Lines.push_back("image      " + Printable(Module.Path) + " (firmware volume of " +
                  std::to_string(Module.VolumeSize) + " bytes)");
  Lines.push_back("TE image   " + std::to_string(Module.ImageSize) + " bytes at " +
                  Hex(Module.ImageAddress, 8) + ", entry point " + Hex(Module.EntryPoint, 8));
  // The base the volume really got comes first in both cases. The address it was built for is
  // added only when the two differ, which is when the addresses shown here do not match those of
  // the build.
  std::string Place = "volume at " + Hex(Module.VolumeBase, 8);
  Place += Module.AtFlashAddress
               ? ", the flash address it was built for: executes in place as built"
               : " (built for " + Hex(Module.FlashBase, 8) +
                     ", which a host process cannot give on every run: rebased to execute in place "
                     "here, the same address every run)";
  Lines.push_back(Place);
  // The entry figures are optional even for an image. Without them the line is left out, so the
  // number of lines returned varies.
  if (Module.Entry) {
    Lines.push_back("entry point: " + std::to_string(Module.Entry->Instructions) +
                    " instructions (" + std::to_string(Module.Entry->InstructionsInterruptsOff) +
                    " with interrupts off), " + std::to_string(Module.Entry->StackBytes) +
                    " bytes of stack");
  }
  return Lines;
}

// "kind" decides which other keys exist: a native module has no others. Addresses and sizes are
// plain JSON numbers, where ModuleLines prints addresses in hexadecimal.
Json ModuleJson(const ModuleResults &Module) {
  if (!Module.Image) {
    return {{"kind", "native"}};
  }
  Json Result = {{"kind", "image"},
                 {"path", Module.Path},
                 {"volumeSize", Module.VolumeSize},
                 {"volumeBase", Module.VolumeBase},
                 {"flashBase", Module.FlashBase},
                 {"atFlashAddress", Module.AtFlashAddress},
                 {"imageAddress", Module.ImageAddress},
                 {"imageSize", Module.ImageSize},
                 {"entryPoint", Module.EntryPoint}};
  // Here the key is missing when there are no figures, unlike "figures" in DispatchJson, which is
  // always there and may be null.
  if (Module.Entry) {
    Result["entryFigures"] = FiguresJson(Module.Entry);
  }
  return Result;
}

std::string DispatchText(const EmulatedResults &Emulated) {
  // The plural endings are chosen separately, so 1 pass over 2 volumes reads "1 pass over 2
  // volumes". The conversions have to match the field types, since a printf format does not
  // convert its arguments.
  std::string Text = StringPrintf("Dispatch (%u pass%s over %zu volume%s)\n", Emulated.Passes,
                                  Emulated.Passes == 1 ? "" : "es", Emulated.Volumes,
                                  Emulated.Volumes == 1 ? "" : "s");
  // The header uses the same widths as the rows below, and a change to one has to be made in the
  // other. The file column is 36 wide, the length of a GUID written as 32 digits and 4 hyphens.
  Text += StringPrintf("  %2s  %4s  %-24s  %-36s  %-6s  %s\n", "#", "pass", "module", "file",
                       "runs", "status");
  for (const DispatchedModule &Module : Emulated.Dispatched) {
    const kov::host::DispatchRecord &Record = Module.Record;
    // The strings made by Printable, GuidToString and StatusName are temporaries, but they live
    // until the end of this full expression, so their c_str() pointers are valid during the call.
    // Status means something only when the entry point returned, so a module that did not return
    // gets words in its place.
    Text += StringPrintf(
        "  %2u  %4u  %-24s  %-36s  %-6s  %s\n", Record.Order, Record.Pass,
        Printable(Record.UiName.empty() ? "-" : Record.UiName).c_str(),
        GuidToString(Record.File).c_str(),
        Record.Kind == kov::host::DispatchKind::Image ? "image" : "native",
        (Record.Returned ? StatusName(Record.Status) : std::string("did not return")).c_str());
    if (Module.Figures) {
      // The row already ends in a line break, so the figures are inserted one character before the
      // end. Appending them would put them at the start of the next row.
      Text.insert(Text.size() - 1,
                  " (" + std::to_string(Module.Figures->Instructions) + " instructions, " +
                      std::to_string(Module.Figures->StackBytes) + " bytes of stack)");
    }
  }
  for (const kov::host::UndispatchedFile &File : Emulated.Undispatched) {
    Text += "  not dispatched: " + ModuleFileName(File.UiName, File.File) + " (" +
            GuidToString(File.File) + "): " + File.Reason + "\n";
  }
  return Text;
}

Json DispatchJson(const EmulatedResults &Emulated) {
  Json Modules = Json::array();
  for (const DispatchedModule &Module : Emulated.Dispatched) {
    const kov::host::DispatchRecord &Record = Module.Record;
    // The name is given as it is, even when empty, while the table in DispatchText shows "-" for
    // that. "status" is null for a module whose entry point did not return.
    Modules.push_back(
        {{"order", Record.Order},
         {"pass", Record.Pass},
         {"name", Record.UiName},
         {"file", GuidToString(Record.File)},
         {"fileHandle", Record.FileHandle},
         {"runs", Record.Kind == kov::host::DispatchKind::Image ? "image" : "native"},
         {"entryPoint", Record.EntryPoint},
         {"depex", Record.Depex},
         {"figures", FiguresJson(Module.Figures)},
         {"status", Record.Returned ? Json(StatusName(Record.Status)) : Json(nullptr)}});
  }
  // Files that were never dispatched are kept apart from the modules, because they have no order,
  // pass or status, only a reason.
  Json Left = Json::array();
  for (const kov::host::UndispatchedFile &File : Emulated.Undispatched) {
    Left.push_back({{"name", File.UiName},
                    {"file", GuidToString(File.File)},
                    {"fileHandle", File.FileHandle},
                    {"reason", File.Reason}});
  }
  return {{"passes", Emulated.Passes}, {"modules", Modules}, {"notDispatched", Left}};
}

// The sections follow the course of the boot: module and platform, dispatch, entry point, board
// module, consumers, migration, End of PEI. A boot that stops early still gets every heading, with
// "not run", "not reached" or "not stored" where a step did not happen, and the fault comes last.
std::string EmulatedText(const BootResults &Results) {
  const EmulatedResults &Emulated = *Results.Emulated;
  const BoardDescription &Board = *Results.Board;
  std::string Text;
  if (Results.Family != nullptr) {
    Text += "\n" + EmulatedFamilyText(Results);
  }
  Text += "\nModule\n";
  for (const std::string &Line : ModuleLines(Emulated.Module)) {
    Text += "  " + Line + "\n";
  }
  // TscHz is cast because %llu needs exactly unsigned long long, whatever 64-bit type the field
  // has.
  Text += StringPrintf(
      "Platform\n  emulated (kovdb's PEI Foundation): temporary RAM %s bytes at %s; TSC %llu Hz; "
      "PM timer at port 0x508\n",
      Hex(Emulated.TempRamSize).c_str(), Hex(Emulated.TempRamBase, 8).c_str(),
      static_cast<unsigned long long>(Emulated.TscHz));
  Text += "\n" + DispatchText(Emulated);
  Text +=
      "\nEntry point: " + (Emulated.Entry ? StatusName(*Emulated.Entry) : std::string("not run")) +
      "\n";

  Text += "\nBoard module\n";
  // With a host board there is no module file to name and no dispatch status, so only the one line
  // is printed. The CreateSku result further down is shown in both cases.
  if (!Emulated.HostBoard) {
    Text += "  " + std::string(BOARD_LOADER_UI_NAME) + " (file " +
            GuidToString(Emulated.BoardModuleName) + "), dispatched from its volume: " +
            (Emulated.BoardModuleStatus ? StatusName(*Emulated.BoardModuleStatus)
                                        : std::string("not run")) +
            "\n";
  } else {
    Text += "  played by kovdb from the host (--host-board)\n";
  }
  for (const BoardIdentity &Identity : Results.Identities) {
    Text += "  identification HOB: " + IdentityText(Identity) + "\n";
  }
  // The address is shown only if the PPI was located, because PpiBefore says nothing after a
  // failed lookup. AddEmulatedJson applies the same test to "ppi".
  if (Emulated.LocateStatus == EFI_SUCCESS) {
    Text += "  database PPI at " + Hex(Emulated.PpiBefore, 8) + "\n";
  }
  // An absent GUID or name prints as a bare null, while a name is put in quotes, so a board whose
  // name is the word null still reads differently. The temporary strings behind the c_str() calls
  // last until the whole statement ends.
  Text += StringPrintf(
      "  CreateSku(value %s, GUID %s, name %s)%s: %s\n", Hex(Board.SkuValue, 8).c_str(),
      Board.SkuGuid ? GuidToString(*Board.SkuGuid).c_str() : "null",
      Board.SkuName ? ("\"" + Printable(*Board.SkuName) + "\"").c_str() : "null",
      Emulated.HostBoard ? "" : " by the module", StatusName(Emulated.CreateSkuStatus).c_str());
  if (Emulated.SkuBefore.Done) {
    Text += "  GetSkuInfo: " + SkuReadText(Emulated.SkuBefore) + "\n";
  }
  Text += StringPrintf("  %3s  %-16s  %-36s  %6s  %-22s  %s\n", "#", "label", "GUID", "size",
                       "AddData", "bytes");
  // Emulated.Blobs runs parallel to Board.Blobs and is indexed without a test, so it needs an
  // entry for each blob of the board, including those the boot never came to store. Added tells
  // which were.
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const BoardBlob &Blob = Board.Blobs[Index];
    const StoredBlob &Stored = Emulated.Blobs[Index];
    // Size and bytes come from the board description and not from what was stored, so the row is
    // complete even for a blob that was not added. The last argument limits the preview to 8
    // bytes.
    Text += StringPrintf("  %3zu  %-16s  %-36s  %6zu  %-22s  %s\n", Index,
                         Printable(Blob.Label).c_str(), GuidToString(Blob.Guid).c_str(),
                         Blob.Bytes.size(),
                         Stored.Added ? StatusName(Stored.AddStatus).c_str() : "not stored",
                         HexPreview(Blob.Bytes.data(), Blob.Bytes.size(), 8).c_str());
  }
  Text += "\nConsumer (NotifyPpi on each blob GUID, then GetData: size probe, then read)\n";
  for (const ConsumerResults &Consumer : Emulated.Consumer) {
    Text += "  " + Printable(Board.Blobs[Consumer.FirstBlob].Label) + ": " + ConsumerText(Consumer);
    // InsideAddData is the index of the blob whose AddData call was running when the notification
    // came, and negative when there was none. Since 0 is a valid index, the test is >= 0. "outside
    // any AddData" is printed only after at least one notification, because otherwise ConsumerText
    // has already said "never notified".
    if (Consumer.InsideAddData >= 0) {
      Text += StringPrintf(" (inside AddData of blob %d)", Consumer.InsideAddData);
    } else if (Consumer.Notified != 0) {
      Text += " (outside any AddData)";
    }
    Text += "\n";
  }

  Text += "\nMigration\n";
  // Migrate is what was asked for and Migrated is what happened. No distance means that no move
  // was wanted, a distance without Migrated means that the boot did not get that far, and only
  // with both are the addresses and statuses below filled in.
  if (!Emulated.Migrate) {
    Text += "  none (--migrate none)\n";
  } else if (!Emulated.Migrated) {
    Text += "  not reached\n";
  } else {
    Text += "  temporary RAM " + Hex(Emulated.TempBefore, 8) + " -> " + Hex(Emulated.TempAfter, 8) +
            " (" + SignedHex(*Emulated.Migrate) + "): " + StatusName(Emulated.MigrateStatus) + "\n";
    // Zero stands for no PPI address after the move, so the pair is left out and not shown as a
    // move to address 0.
    if (Emulated.PpiAfter != 0) {
      Text += "  database PPI " + Hex(Emulated.PpiBefore, 8) + " -> " + Hex(Emulated.PpiAfter, 8) +
              "\n";
    }
    if (Emulated.SkuAfter.Done) {
      Text += "  GetSkuInfo: " + SkuReadText(Emulated.SkuAfter) + "\n";
    }
    for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
      const StoredBlob &Stored = Emulated.Blobs[Index];
      // Blobs that were not read again after the move are skipped, so this list can be shorter
      // than the table of blobs above.
      if (Stored.CheckedAfterMove) {
        Text += StringPrintf(
            "  GetData %-16s %s, %u bytes, %s\n", Printable(Board.Blobs[Index].Label).c_str(),
            StatusName(Stored.AfterMoveStatus).c_str(), Stored.AfterMoveSize,
            Stored.AfterMoveSame ? "same as stored" : "DIFFERENT from what was stored");
      }
    }
  }
  Text += "\nEnd of PEI: " +
          (Emulated.EndOfPei ? StatusName(*Emulated.EndOfPei) : std::string("not reached")) + "\n";
  // An empty Fault means the boot ran without being stopped, and Step is then not shown. With a
  // fault, Step names what was running at the time.
  if (!Emulated.Fault.empty()) {
    Text += "\nThe boot stopped during " + Emulated.Step + ": " + Printable(Emulated.Fault) + "\n";
  }
  return Text;
}

void AddEmulatedJson(Json &Result, const BootResults &Results) {
  const EmulatedResults &Emulated = *Results.Emulated;
  const BoardDescription &Board = *Results.Board;
  if (Results.Family != nullptr) {
    // The selection is given in parts: "expectedSku" is an index into the family's SKUs or null,
    // and "fallback" is true only when no SKU lists the board ID and yet one is expected. An ID
    // with no match and no fallback gives null and false.
    const FamilyDescription &Family = *Results.Family;
    Result["family"] = {
        {"version", Family.Version},
        {"identify", IdentifyJson(Family.Identify)},
        {"boardId", Results.BoardId},
        {"raw", Family.Identify.PresentedRaw(Results.BoardId)},
        {"expectedSku", Results.ExpectedSku ? Json(*Results.ExpectedSku) : Json(nullptr)},
        {"expectedSkuName",
         Results.ExpectedSku ? Json(Family.SkuLabel(*Results.ExpectedSku)) : Json(nullptr)},
        {"fallback", !Family.SkuOfId(Results.BoardId) && Results.ExpectedSku.has_value()}};
  }
  Result["module"] = ModuleJson(Emulated.Module);
  // "playedBy" tells the two shapes apart. With "host" there are no further keys, so "file",
  // "name" and "status" should be looked up only for "module".
  Result["boardModule"] = Emulated.HostBoard
                              ? Json{{"playedBy", "host"}}
                              : Json{{"playedBy", "module"},
                                     {"file", GuidToString(Emulated.BoardModuleName)},
                                     {"name", BOARD_LOADER_UI_NAME},
                                     {"status", Emulated.BoardModuleStatus
                                                    ? Json(StatusName(*Emulated.BoardModuleStatus))
                                                    : Json(nullptr)}};
  Result["platform"] = {{"name", "emulated"},
                        {"tempRamBase", Emulated.TempRamBase},
                        {"tempRamSize", Emulated.TempRamSize},
                        {"tscHz", Emulated.TscHz}};
  Result["dispatch"] = DispatchJson(Emulated);
  Result["entry"] = Emulated.Entry ? Json{{"status", StatusName(*Emulated.Entry)}} : Json(nullptr);
  Json Sku = {{"createSku", StatusName(Emulated.CreateSkuStatus)}};
  // "ppi" and "readBack" are left out when the lookup failed or the read was not done, so their
  // absence carries that meaning. "createSku" is always present.
  if (Emulated.LocateStatus == EFI_SUCCESS) {
    Sku["ppi"] = Emulated.PpiBefore;
  }
  if (Emulated.SkuBefore.Done) {
    Sku["readBack"] = SkuReadJson(Emulated.SkuBefore);
  }
  Result["sku"] = Sku;
  Json BlobArray = Json::array();
  for (size_t Index = 0; Index < Board.Blobs.size(); ++Index) {
    const BoardBlob &Blob = Board.Blobs[Index];
    const StoredBlob &Stored = Emulated.Blobs[Index];
    // "source" is found only in the JSON. "addData" is null when the blob was not added, which
    // corresponds to "not stored" in the text.
    Json Entry = {{"index", Index},
                  {"label", Blob.Label},
                  {"guid", GuidToString(Blob.Guid)},
                  {"size", Blob.Bytes.size()},
                  {"source", Blob.Source},
                  {"addData", Stored.Added ? Json(StatusName(Stored.AddStatus)) : Json(nullptr)}};
    // The key exists only for a blob that was read again after the move. Its absence means not
    // checked, which is different from "same" being false.
    if (Stored.CheckedAfterMove) {
      Entry["afterMigration"] = {{"status", StatusName(Stored.AfterMoveStatus)},
                                 {"size", Stored.AfterMoveSize},
                                 {"same", Stored.AfterMoveSame}};
    }
    BlobArray.push_back(Entry);
  }
  Result["blobs"] = BlobArray;
  Json Consumer = Json::array();
  for (const ConsumerResults &Wait : Emulated.Consumer) {
    // A negative InsideAddData becomes null, so a consumer of the JSON need not know about the
    // sign. "blob" is an index into "blobs", and "notified" against "expected" shows missing or
    // repeated notifications.
    Consumer.push_back(
        {{"guid", GuidToString(Wait.Guid)},
         {"blob", Wait.FirstBlob},
         {"notified", Wait.Notified},
         {"expected", Wait.Expected},
         {"insideAddDataOf", Wait.InsideAddData < 0 ? Json(nullptr) : Json(Wait.InsideAddData)},
         {"ppiIsDatabase", Wait.PpiIsDatabase},
         {"probeStatus", StatusName(Wait.Read.ProbeStatus)},
         {"probedSize", Wait.Read.ProbedSize},
         {"readStatus", StatusName(Wait.Read.ReadStatus)},
         {"readSize", Wait.Read.ReadSize},
         {"same", Wait.Read.Same}});
  }
  Result["consumer"] = Consumer;
  // The same three cases as in EmulatedText: null when no move was asked for, "distance" with
  // "done" false when it was not reached, and the addresses and status only after a move.
  if (!Emulated.Migrate) {
    Result["migration"] = nullptr;
  } else {
    Json Migration = {{"distance", *Emulated.Migrate}, {"done", Emulated.Migrated}};
    if (Emulated.Migrated) {
      Migration["status"] = StatusName(Emulated.MigrateStatus);
      Migration["tempRamBefore"] = Emulated.TempBefore;
      Migration["tempRamAfter"] = Emulated.TempAfter;
      Migration["ppiBefore"] = Emulated.PpiBefore;
      Migration["ppiAfter"] = Emulated.PpiAfter;
      if (Emulated.SkuAfter.Done) {
        Migration["skuSame"] = Emulated.SkuAfter.Same;
      }
    }
    Result["migration"] = Migration;
  }
  Result["endOfPei"] =
      Emulated.EndOfPei ? Json{{"status", StatusName(*Emulated.EndOfPei)}} : Json(nullptr);
  // The step goes into the object only together with a message, so a boot without a fault has one
  // null here.
  Result["fault"] = Emulated.Fault.empty()
                        ? Json(nullptr)
                        : Json{{"step", Emulated.Step}, {"message", Emulated.Fault}};
}

// ---- the real platform ------------------------------------------------------------------------

std::string PointText(const ProbedPoint &Point) {
  // Nothing else in the point is read when it is not present; PointJson returns null for the same
  // case.
  if (!Point.Present) {
    return "  no reading\n";
  }
  std::string Text = "  database PPI at " + Hex(Point.Ppi, 8) + " (LocatePpi " +
                     StatusName(Point.LocateStatus) + "); probe state at " + Hex(Point.State, 8) +
                     "\n";
  Text += "  GetSkuInfo: " + SkuReadText(Point.Sku) + "\n";
  for (const ProbedPoint::Blob &Blob : Point.Blobs) {
    Text +=
        StringPrintf("  %-16s %s\n",
                     Blob.Label ? Printable(*Blob.Label).c_str() : GuidToString(Blob.Guid).c_str(),
                     SizedReadText(Blob.Read).c_str());
  }
  return Text;
}

Json PointJson(const ProbedPoint &Point) {
  if (!Point.Present) {
    return nullptr;
  }
  Json Blobs = Json::array();
  for (const ProbedPoint::Blob &Blob : Point.Blobs) {
    Blobs.push_back({{"guid", GuidToString(Blob.Guid)},
                     {"probeStatus", StatusName(Blob.Read.ProbeStatus)},
                     {"probedSize", Blob.Read.ProbedSize},
                     {"readStatus", StatusName(Blob.Read.ReadStatus)},
                     {"readSize", Blob.Read.ReadSize},
                     {"same", Blob.Read.Same},
                     {"stored", !Blob.Read.NotStored}});
  }
  return {{"ppi", Point.Ppi},
          {"locateStatus", StatusName(Point.LocateStatus)},
          {"probeState", Point.State},
          {"sku", SkuReadJson(Point.Sku)},
          {"blobs", Blobs}};
}

// What the probe's End of PEI calls say about the order of callbacks: its early callback
// was registered before the database's, its late one after.
std::string OrderText(const std::vector<ProbeEndOfPeiCall> &Calls) {
  if (Calls.empty()) {
    return "the probe's End of PEI callbacks did not run";
  }
  std::string Text;
  for (const ProbeEndOfPeiCall &Call : Calls) {
    // Text is still empty for the first call only, which is how the "; " separator is placed
    // between calls and not in front.
    Text += StringPrintf("%scall %u: the %s callback, database HOB %s", Text.empty() ? "" : "; ",
                         Call.Call, Call.Early ? "early" : "late",
                         Call.DatabaseHob ? "there" : "not there yet");
  }
  const ProbeEndOfPeiCall &First = Calls.front();
  // The reasoning rests on the database HOB appearing between two calls. Registered as early,
  // database, late, a forward order runs early first without the HOB and the second call sees it.
  // A reverse order runs late first, again without the HOB, and the second call sees it. Any other
  // pattern, such as one call or a HOB that is there from the start, gets no conclusion.
  if (Calls.size() == 2 && First.Early && !First.DatabaseHob && Calls[1].DatabaseHob) {
    Text += " => callbacks run in registration order (the database's between the probe's two)";
  } else if (Calls.size() == 2 && !First.Early && !First.DatabaseHob && Calls[1].DatabaseHob) {
    Text += " => callbacks run in reverse registration order (the database's between the "
            "probe's two)";
  }
  return Text;
}

// The identification HOB the application reported, as kovdb reads it: its fields, or why the
// application or kovdb refuses it.
std::string AppIdentityText(const AppReport &App) {
  // When the application refused the HOB, its length and status are all that is shown and Identity
  // is not touched. Past this point Identity is dereferenced, so the caller has to know it is set,
  // as ApplicationText does.
  if (App.IdentityStatus != EFI_SUCCESS) {
    return StringPrintf("%u bytes, refused by the application (", App.IdentityLength) +
           StatusName(App.IdentityStatus) + ")";
  }
  BoardIdentity Identity;
  std::string Error;
  // The bytes are decoded again on this side, so what is printed is kovdb's own reading and the
  // application's verdict is not merely repeated.
  if (!DecodeBoardIdentity(App.Identity->data(), App.Identity->size(), Identity, Error)) {
    return "kovdb refuses it: " + Error;
  }
  std::string Text =
      "source " + BoardIdentitySourceName(Identity.Source) + ", raw " + Hex(Identity.Raw, 8);
  // The flags say which fields hold a value. An ID of 0 with the flag set is a real ID, while
  // without the flag the field is not shown at all.
  Text += (Identity.Flags & BOARD_IDENTITY_FLAG_ID) != 0 ? ", ID " + Hex(Identity.Id, 8)
                                                         : std::string(", no ID");
  Text += (Identity.Flags & BOARD_IDENTITY_FLAG_SKU) != 0
              ? StringPrintf(", SKU %u (value ", Identity.SkuIndex) + Hex(Identity.SkuValue, 8) +
                    ", name \"" + Printable(Identity.SkuName) + "\")"
              : std::string(", no SKU");
  if ((Identity.Flags & BOARD_IDENTITY_FLAG_FALLBACK) != 0) {
    Text += ", the fallback";
  }
  return Text + ", reason " + BoardIdentityReasonName(Identity.Reason);
}

std::string DriverText(const QemuResults &Qemu) {
  const DriverReport &Driver = Qemu.DriverRun;
  std::string Text = "\nDXE driver (" + Qemu.Driver + ")\n";
  // A driver that never began its report gets one line. The other fields would otherwise print as
  // if the driver had reported them.
  if (!Driver.Begun) {
    return Text + "  no report\n";
  }
  Text += StringPrintf("  %u-bit code%s\n", Driver.Width,
                       Driver.NoAcpiProtocol ? "; no ACPI table protocol" : "");
  if (Driver.Deferred) {
    Text += "  no TCG2 protocol at its entry: it waited" +
            (Driver.ResumedOn.empty() ? std::string() : ", resumed on " + Driver.ResumedOn) + "\n";
  }
  // At most one of the three outcomes is printed, with a completed measurement first. If none of
  // the flags is set the text says nothing about measuring, where the JSON gives null under
  // "measurement".
  if (Driver.Measured) {
    Text += StringPrintf("  measured the table's data (%u bytes) into PCR %u\n", Driver.MeasuredSize,
                         Driver.MeasuredPcr);
  } else if (Driver.NotMeasured) {
    Text += "  not measured: no TCG2 protocol (no TPM)\n";
  } else if (Driver.MeasureFailed) {
    Text += "  the measurement failed: " + StatusName(Driver.MeasureStatus) +
            " (nothing published)\n";
  }
  // The lines above come from what was reported along the way, so they are kept even when the
  // closing line is missing. Status, fault and the installed tables are shown only for a complete
  // report.
  if (!Driver.Ended) {
    return Text + "  its report is incomplete\n";
  }
  return Text + StringPrintf("  ended with %s (fault %s, detail %u): the OS table of %u bytes%s, "
                             "ACPI table %s, configuration table %s\n",
                             StatusName(Driver.Status).c_str(), Driver.Fault.c_str(), Driver.Detail,
                             Driver.Size,
                             Driver.Identification ? " with the identification HOB" : "",
                             Driver.Acpi ? "installed" : "not installed",
                             Driver.Config ? "installed" : "not installed");
}

std::string ApplicationText(const QemuResults &Qemu) {
  const AppReport &App = Qemu.App;
  // The inner StringPrintf result is a temporary that lives until the outer call has finished, so
  // its c_str() can be passed on. The code width is left out when the application did not report.
  std::string Text =
      StringPrintf("\nLater phase (%s, started by the boot manager%s)\n", Qemu.Application.c_str(),
                   App.Begun ? StringPrintf(", %u-bit code", App.Width).c_str() : "");
  if (!App.Begun) {
    return Text + "  no report\n";
  }
  Text += StringPrintf("  configuration table: %u entries, the HOB list %s\n", App.TableCount,
                       App.HobListFound ? ("at " + Hex(App.HobListBase, 8)).c_str() : "not listed");
  // Three cases show where the database came from: no OS table, an accepted one, or a refused one
  // with its reason. In the first and the last the database is the one from the HOB list. Without
  // HasOsTable the report says nothing on the matter.
  if (App.HasOsTable) {
    Text +=
        !App.OsTableFound ? std::string("  no OS table: the database from the HOB list\n")
        : App.OsTableStatus == EFI_SUCCESS
            ? StringPrintf("  the OS table: %u bytes, the database from it\n", App.OsTableLength)
            : StringPrintf("  the OS table: %u bytes, refused (%s, reason %u): the database "
                           "from the HOB list\n",
                           App.OsTableLength, StatusName(App.OsTableStatus).c_str(),
                           App.OsTableReason);
  }
  if (App.HasHobs) {
    Text +=
        StringPrintf("  the HOB list: %u HOBs, %u bytes to the end marker (walk %s, bound %u "
                     "bytes)\n",
                     App.HobCount, App.HobListSize, StatusName(App.HobsStatus).c_str(), App.Bound);
  }
  if (App.HasDatabase) {
    // The reader's status is printed in both arms, so it is visible what the reader answered when
    // there was no HOB to read as well.
    Text += App.DatabaseFound
                ? StringPrintf("  the database HOB at offset %s, %u bytes; the reader: %s, %u "
                               "items, SKU value %s\n",
                               Hex(App.DatabaseOffset, 4).c_str(), App.DatabaseLength,
                               StatusName(App.DatabaseStatus).c_str(), App.ItemCount,
                               Hex(App.SkuValue, 8).c_str())
                : "  no database HOB; the reader: " + StatusName(App.DatabaseStatus) + "\n";
  }
  // Identity is tested here because AppIdentityText dereferences it after a successful status.
  if (App.Identity) {
    Text += "  board identification HOB: " + AppIdentityText(App) + "\n";
  }
  // A question mark means that no console status was reported, which is not the same as a console
  // that failed.
  Text += "  console " + (App.HasConsole ? StatusName(App.ConsoleStatus) : std::string("?")) +
          "; it ended with " + StatusName(App.Status) +
          (App.Shutdown ? " and shut the platform down\n" : "\n");
  return Text;
}

// Goes from the setup of the machine to the probe's readings in boot order, then to the later
// phases. Those are added only if the boot was meant to reach them: the driver for the application
// or Linux, the other two for their own phase.
std::string QemuText(const BootResults &Results) {
  const QemuResults &Qemu = *Results.Qemu;
  std::string Text = "\nPlatform\n";
  Text += "  " + Qemu.Program + " q35 (TCG, SMM, " + Qemu.MemoryMiB + " MiB), firmware " +
          Qemu.Firmware + ", OVMF code image " + Printable(Qemu.CodeImage) + "\n";
  // The hash is always followed by whether the image is the known one, so a difference in
  // behaviour can be set against an image the tool was not checked on.
  Text += "  sha256 " + (Qemu.Sha256.empty() ? std::string("unknown") : Qemu.Sha256) +
          (Qemu.KnownImage ? " (the image this tool was checked on)\n"
                           : " (NOT the image this tool was checked on)\n");
  Text += std::string("  PM timer at port 0x508: ") +
          (Qemu.TimerLive ? "live (the shim moves the ICH9 PM base to 0x500)"
                          : "dead (the shim leaves the PM base alone: port 0x508 never moves)") +
          "\n";
  if (Qemu.Shim) {
    Text += "  shim: PM base register " + Hex(Qemu.ShimPmBase, 8) + ", ACPI control " +
            Hex(Qemu.ShimAcpiControl, 8) + ", port 0x508 read " + Hex(Qemu.ShimTimer, 8) + "\n";
  }
  // Made once because both branches below use it. It carries its own leading "; " and is empty
  // without a driver, so either sentence reads correctly as it stands.
  const std::string Driver = Qemu.Driver.empty() ? "" : "; in the DXE volume: " + Qemu.Driver;
  // An image that is booted as given was not built in this run, so it has no build time or cache
  // origin to show. For the other kind the time is printed whether it came from the cache or was
  // built.
  if (Qemu.ImageAsGiven) {
    Text += std::string("  image booted as it is (it holds our modules: shim, probe, database") +
            (Qemu.BoardModule ? ", board" : "; no board module") + Driver +
            "; nothing inserted)\n";
  } else {
    Text += StringPrintf(
        "  image %s in %.1f s; modules in the apriori file: shim, probe, database%s%s\n",
        Qemu.ImageFromCache ? "from the image cache (built before from the same inputs)"
                            : "built by kovdb insert",
        Qemu.BuildSeconds, Qemu.BoardModule ? ", board" : " (no board module: --no-board)",
        Driver.c_str());
  }
  Text +=
      StringPrintf("  the probe's last line came %.1f s after QEMU started\n", Qemu.ProbeSeconds);
  // BootSeconds serves both this line and the one for Linux below: it is the time of the last line
  // of the phase the boot was run to.
  if (Qemu.ToApplication) {
    Text += StringPrintf("  the application's last line came %.1f s after QEMU started\n",
                         Qemu.BootSeconds);
  }
  if (Qemu.Os) {
    Text +=
        StringPrintf("  Linux printed its last line %.1f s after QEMU started\n", Qemu.BootSeconds);
  }
  if (!Qemu.KeptIn.empty()) {
    Text += "  image and logs kept in " + Printable(Qemu.KeptIn) + "\n";
  }

  // IdentityText lines are printed under the family only, so identification HOBs do not show up in
  // this section when the board is described without one. The JSON lists them in either case under
  // "identification".
  if (Results.Family != nullptr) {
    const IdentifyDescription &Identify = Results.Family->Identify;
    Text += "\nBoard family\n  identification  " + IdentifyText(Identify) + "\n";
    Text += "  board ID        " + std::to_string(Results.BoardId) + ", presented as raw value " +
            Hex(Identify.PresentedRaw(Results.BoardId)) + "\n";
    for (const BoardIdentity &Identity : Results.Identities) {
      Text += "  identification HOB: " + IdentityText(Identity) + "\n";
    }
  }

  Text += "\nProbe entry\n";
  Text += "  PeiServices " + Hex(Qemu.Services, 8) + ", IDT base " + Hex(Qemu.IdtBase, 8) +
          ", 4 bytes below it " + Hex(Qemu.BelowIdt, 8) + ", file handle " +
          Hex(Qemu.FileHandle, 8) + "\n";
  Text += "\nBefore permanent memory (the board's last blob stored, from temporary RAM)\n" +
          PointText(Qemu.Before);
  // The tick count describes the span up to an early reading, so it needs both a reading and the
  // notification that made it early. Without either the line is left out.
  if (Qemu.Before.Present && Qemu.NotifyEarly) {
    // The database's and the board's entry points ran between these two readings.
    Text += StringPrintf("  %u TSC ticks from the end of the probe's entry to this point (the "
                         "database's and the board's entry points)\n",
                         Qemu.EntryTscTicks);
  }
  Text += "\nAfter permanent memory (memory-discovered notification)\n" + PointText(Qemu.After);
  Text += "\nEnd of PEI\n  " + OrderText(Qemu.EndOfPeiCalls) + "\n";
  if (Qemu.ToApplication || Qemu.Os) {
    Text += DriverText(Qemu);
  }
  if (Qemu.ToApplication) {
    Text += ApplicationText(Qemu);
  }
  if (Qemu.Os) {
    Text += OsPhaseText(*Qemu.Os);
  }
  return Text;
}

void AddQemuJson(Json &Result, const BootResults &Results) {
  const QemuResults &Qemu = *Results.Qemu;
  // The phase is the furthest one asked for: "os" wins over "application", and "pei" is what
  // remains when neither is set. "entryTscTicks" is null without the early reading, since the
  // count ends there.
  Result["platform"] = {
      {"name", "qemu"},
      {"firmware", Qemu.Firmware},
      {"qemu", Qemu.Program},
      {"codeImage", Qemu.CodeImage},
      {"sha256", Qemu.Sha256},
      {"knownImage", Qemu.KnownImage},
      {"phase", Qemu.Os              ? "os"
                : Qemu.ToApplication ? "application"
                                     : "pei"},
      {"board", Qemu.BoardModule},
      {"probeSeconds", Qemu.ProbeSeconds},
      {"timer", Qemu.TimerLive ? "live" : "dead"},
      {"buildSeconds", Qemu.BuildSeconds},
      {"imageFromCache", Qemu.ImageFromCache},
      {"imageAsGiven", Qemu.ImageAsGiven},
      {"entryTscTicks", Qemu.Before.Present ? Json(Qemu.EntryTscTicks) : Json(nullptr)},
      {"bootSeconds", Qemu.BootSeconds}};
  Result["shim"] = Qemu.Shim ? Json{{"pmBase", Qemu.ShimPmBase},
                                    {"acpiControl", Qemu.ShimAcpiControl},
                                    {"timer", Qemu.ShimTimer}}
                             : Json(nullptr);
  // "entry" holds the probe's view of its entry here, while AddEmulatedJson puts the entry point's
  // status under the same key. A consumer has to look at the platform's name first.
  Result["entry"] = {{"services", Qemu.Services},
                     {"idtBase", Qemu.IdtBase},
                     {"belowIdt", Qemu.BelowIdt},
                     {"fileHandle", Qemu.FileHandle}};
  Result["before"] = PointJson(Qemu.Before);
  Result["after"] = PointJson(Qemu.After);
  Json Calls = Json::array();
  for (const ProbeEndOfPeiCall &Call : Qemu.EndOfPeiCalls) {
    Calls.push_back({{"call", Call.Call}, {"databaseHob", Call.DatabaseHob}});
  }
  // "order" is the same sentence as in the text report, so a change of wording in OrderText also
  // changes the JSON.
  Result["endOfPei"] = {{"calls", Calls}, {"order", OrderText(Qemu.EndOfPeiCalls)}};
  if (Results.Family != nullptr) {
    Result["family"] = {{"identify", IdentifyJson(Results.Family->Identify)},
                        {"boardId", Results.BoardId},
                        {"raw", Results.Family->Identify.PresentedRaw(Results.BoardId)}};
  }
  // Written for both later phases, because the driver runs ahead of the application and of Linux
  // alike. For a boot that ends in PEI the key is missing.
  if (Qemu.ToApplication || Qemu.Os) {
    const DriverReport &Driver = Qemu.DriverRun;
    // "acpiTableProtocol" also asks for Begun: a driver that never reported has not set
    // NoAcpiProtocol either, and the negation alone would claim the protocol was there. "status"
    // and "fault" are null until the report is complete, and the measured values are null unless
    // the measurement was made.
    Result["driver"] = {{"file", Qemu.Driver},
                        {"ran", Driver.Begun},
                        {"width", Driver.Width},
                        {"acpiTableProtocol", Driver.Begun && !Driver.NoAcpiProtocol},
                        {"status", Driver.Ended ? Json(StatusName(Driver.Status)) : Json(nullptr)},
                        {"fault", Driver.Ended ? Json(Driver.Fault) : Json(nullptr)},
                        {"acpiTable", Driver.Acpi},
                        {"configurationTable", Driver.Config},
                        {"identification", Driver.Identification},
                        {"tableSize", Driver.Size},
                        {"measurement", Driver.Measured        ? Json("measured")
                                        : Driver.NotMeasured   ? Json("not-measured")
                                        : Driver.MeasureFailed ? Json("failed")
                                                               : Json(nullptr)},
                        {"measuredPcr", Driver.Measured ? Json(Driver.MeasuredPcr) : Json(nullptr)},
                        {"measuredSize", Driver.Measured ? Json(Driver.MeasuredSize) : Json(nullptr)},
                        {"measureStatus", Driver.MeasureFailed
                                              ? Json(StatusName(Driver.MeasureStatus))
                                              : Json(nullptr)}};
  }
  if (Qemu.Os) {
    Result["os"] = OsPhaseJson(*Qemu.Os);
  }
  if (Qemu.ToApplication) {
    const AppReport &App = Qemu.App;
    // "ran" should be read first, because many of the fields below are written even if the
    // application did not report. "identityHob" is a preview limited to 48 bytes, and "osTable" is
    // null both when the application said nothing about it and when it found none.
    Result["application"] = {
        {"file", Qemu.Application},
        {"ran", App.Begun},
        {"width", App.Width},
        {"shell", App.Shell},
        {"configurationTables", App.TableCount},
        {"hobList", App.HobListFound ? Json(App.HobListBase) : Json(nullptr)},
        {"hobListSize", App.HobListSize},
        {"hobCount", App.HobCount},
        {"walkStatus", StatusName(App.HobsStatus)},
        {"databaseFound", App.DatabaseFound},
        {"readerStatus", StatusName(App.DatabaseStatus)},
        {"databaseHobSize", App.DatabaseHob.size()},
        {"identityHob", App.Identity
                            ? Json(HexPreview(App.Identity->data(), App.Identity->size(), 48))
                            : Json(nullptr)},
        {"identityStatus", App.Identity ? Json(StatusName(App.IdentityStatus)) : Json(nullptr)},
        {"consoleStatus", StatusName(App.ConsoleStatus)},
        {"status", StatusName(App.Status)},
        {"shutdown", App.Shutdown},
        {"osTable", App.HasOsTable && App.OsTableFound
                        ? Json({{"length", App.OsTableLength},
                                {"status", StatusName(App.OsTableStatus)},
                                {"reason", App.OsTableReason}})
                        : Json(nullptr)}};
  }
}

} // namespace

// An empty list passes, so a caller that needs at least one check has to test for that itself.
bool AllPassed(const std::vector<Check> &Checks) {
  for (const Check &Entry : Checks) {
    if (!Entry.Passed) {
      return false;
    }
  }
  return true;
}

// Keeps the order of the checks and joins name and detail as the FAIL lines of ChecksText do. An
// empty result goes with AllPassed being true.
std::vector<std::string> FailedChecks(const std::vector<Check> &Checks) {
  std::vector<std::string> Failed;
  for (const Check &Entry : Checks) {
    if (!Entry.Passed) {
      Failed.push_back(Entry.Name + ": " + Entry.Detail);
    }
  }
  return Failed;
}

// The sign is always written, also for zero, which gets a plus. The magnitude is computed in
// unsigned arithmetic because negating the smallest int64_t would overflow: for -4096 the cast
// gives 0xFFFFFFFFFFFFF000, and 0 minus that wraps to 0x1000, printed after "-". The smallest
// value gives 0x8000000000000000 in the same way.
std::string SignedHex(int64_t Value) {
  return (Value < 0 ? "-" : "+") + Hex(Value < 0
                                           ? static_cast<uint64_t>(0) - static_cast<uint64_t>(Value)
                                           : static_cast<uint64_t>(Value));
}

// The GUID stands in for a missing name, so a file can be identified in either case.
std::string ModuleFileName(const std::string &UiName, const EFI_GUID &File) {
  return UiName.empty() ? GuidToString(File) : Printable(UiName);
}

// Same has two meanings. For a blob the SKU stores, it says that the bytes match; for one it does
// not store, it says that the blob was absent as it should be. NotStored therefore has to be
// tested first.
std::string SizedReadText(const SizedRead &Read) {
  return StringPrintf("size probe %s with %u bytes; read %s, %u bytes, %s",
                      StatusName(Read.ProbeStatus).c_str(), Read.ProbedSize,
                      StatusName(Read.ReadStatus).c_str(), Read.ReadSize,
                      Read.NotStored ? (Read.Same ? "absent, as this SKU stores none"
                                                  : "PRESENT although this SKU stores none")
                      : Read.Same    ? "same as stored"
                                     : "DIFFERENT from what was stored");
}

std::string SkuReadText(const SkuRead &Sku) {
  // Done comes before Status, because the status of a read that was not made says nothing. A
  // failed read shows its status alone, as there are no fields to print.
  if (!Sku.Done) {
    return "not read";
  }
  if (Sku.Status != EFI_SUCCESS) {
    return StatusName(Sku.Status);
  }
  return StringPrintf("value %s, GUID %s, name \"%s\"%s", Hex(Sku.Value, 8).c_str(),
                      GuidToString(Sku.Guid).c_str(), Printable(Sku.Name).c_str(),
                      Sku.Same ? "" : " (differs from the board)");
}

std::string ConsumerText(const ConsumerResults &Consumer) {
  if (Consumer.Notified == 0) {
    return "never notified";
  }
  std::string Text =
      StringPrintf("notified %u time%s", Consumer.Notified, Consumer.Notified == 1 ? "" : "s");
  // The expected count is added only when it differs: 2 notifications where 1 was expected read
  // "notified 2 times (expected 1)". No notification at all has returned above, without the count.
  if (Consumer.Notified != Consumer.Expected) {
    Text += StringPrintf(" (expected %u)", Consumer.Expected);
  }
  if (!Consumer.PpiIsDatabase) {
    Text += ", the PPI is not the database PPI";
  }
  return Text + "; " + SizedReadText(Consumer.Read);
}

std::string BootReportText(const BootResults &Results, const ReportOptions &Options) {
  const BoardDescription &Board = *Results.Board;
  std::string Text = Results.Command + " " + Printable(Board.Path) + "\n";
  if (!Board.Description.empty()) {
    Text += "  " + Printable(Board.Description) + "\n";
  }
  // The two platforms are tested separately and not as alternatives, so each section depends on
  // its own results alone. The common sections follow, with the checks and the result at the very
  // end.
  if (Results.Emulated) {
    Text += EmulatedText(Results);
  }
  if (Results.Qemu) {
    Text += QemuText(Results);
  }
  Text += HobListText(Results, Options);
  Text += ChecksText(Results);
  return Text;
}

nlohmann::json BootReportJson(const BootResults &Results) {
  Json Result;
  if (Results.Emulated) {
    AddEmulatedJson(Result, Results);
  }
  if (Results.Qemu) {
    AddQemuJson(Result, Results);
  }
  // Result starts as null and becomes an object with the first key that is set. The common keys do
  // not overlap with those of the platforms, but "platform", "entry", "endOfPei" and "family" are
  // used by both platform builders, so if both ran, the QEMU values would replace the emulated
  // ones.
  AddCommonJson(Result, Results);
  return Result;
}

// Gathers every mismatch before it gives a verdict, so one failed check shows all that is wrong
// with the HOB. The check passes when no problem was found.
Check IdentityCheck(const FamilyDescription &Family, uint32_t BoardId,
                    const std::vector<BoardIdentity> &Identities) {
  // None and more than one are both failures, reported by count. This also guards front() below,
  // which must not be called on an empty vector.
  if (Identities.size() != 1) {
    return Check{"the board loader publishes one identification HOB", false,
                 StringPrintf("%zu found", Identities.size())};
  }
  const BoardIdentity &Identity = Identities.front();
  const std::optional<size_t> ExpectedSku = Family.ChosenSku(BoardId);
  std::vector<std::string> Problems;
  // The description's source is cast to the number the HOB carries, so the two have to keep the
  // same numbering.
  if (Identity.Source != static_cast<uint32_t>(Family.Identify.Source)) {
    Problems.push_back("source " + BoardIdentitySourceName(Identity.Source));
  }
  // The flag is tested along with the value: a HOB without it could hold a matching number by
  // chance, for example 0 when the board ID is 0.
  if ((Identity.Flags & BOARD_IDENTITY_FLAG_ID) == 0 || Identity.Id != BoardId) {
    Problems.push_back((Identity.Flags & BOARD_IDENTITY_FLAG_ID) == 0
                           ? std::string("no ID read")
                           : "ID " + std::to_string(Identity.Id));
  }
  const bool Held = Family.SkuOfId(BoardId).has_value();
  // The reason follows from the description alone. An ID that a SKU lists has to be a match; an
  // unlisted ID has to be the fallback if the family chooses one, and no match if it does not.
  const uint32_t Reason = Held          ? BOARD_IDENTITY_MATCHED
                          : ExpectedSku ? BOARD_IDENTITY_FALLBACK
                                        : BOARD_IDENTITY_NO_MATCH;
  if (Identity.Reason != Reason) {
    Problems.push_back("reason " + BoardIdentityReasonName(Identity.Reason));
  }
  if (ExpectedSku) {
    const SkuDescription &Sku = Family.Skus[*ExpectedSku];
    // Index, value and name all have to agree, which catches a HOB that names the right index with
    // another SKU's data. A SKU without a name is expected to give an empty one. The message shows
    // only the index, and the remaining fields are in the detail.
    if ((Identity.Flags & BOARD_IDENTITY_FLAG_SKU) == 0 || Identity.SkuIndex != *ExpectedSku ||
        Identity.SkuValue != Sku.Value || Identity.SkuName != Sku.Name.value_or("")) {
      Problems.push_back("SKU " + ((Identity.Flags & BOARD_IDENTITY_FLAG_SKU) == 0
                                       ? std::string("none")
                                       : std::to_string(Identity.SkuIndex)));
    }
    // The fallback flag has to be the opposite of Held, so equality is the error. For an ID that a
    // SKU lists, a set flag is wrong; for an unlisted ID that got a SKU, a clear flag is.
    if (((Identity.Flags & BOARD_IDENTITY_FLAG_FALLBACK) != 0) == Held) {
      Problems.push_back(Held ? "marked as the fallback" : "not marked as the fallback");
    }
  } else if ((Identity.Flags & BOARD_IDENTITY_FLAG_SKU) != 0) {
    Problems.push_back("SKU " + std::to_string(Identity.SkuIndex) + " chosen");
  }
  // The detail begins with the whole HOB and then adds what was found in each field that should
  // have been different. With an expected ID 3 and a HOB saying 4, it ends in "; expected
  // otherwise: ID 4", so the number shown is the one found.
  std::string Detail = IdentityText(Identity);
  for (const std::string &Problem : Problems) {
    Detail += "; expected otherwise: " + Problem;
  }
  return Check{"the loader identifies board ID " + std::to_string(BoardId) + " as " +
                   (ExpectedSku ? Printable(Family.SkuLabel(*ExpectedSku)) : std::string("no SKU")),
               Problems.empty(), Detail};
}

} // namespace kov::kovdb
