/*
 * Renders a board description, and the results of booting its IDs, as text, JSON or JUnit XML. The
 * functions build and return their output without printing it, and take their inputs by const
 * reference, so they share no state. The text report of a run comes in three pieces: a heading,
 * one line per boot and a summary; the JSON and JUnit forms need the whole list of summaries at
 * once. The private helpers keep the wording of reasons and expected SKUs the same in all three
 * forms. SkuDatabase instead turns a described SKU into the decoded form that database comparison
 * works on.
 */
#include "kovdb/report/FamilyReport.h"

#include "firmware/include/ConfigDatabase.h"
#include "kovdb/io/Io.h"

#include <sstream>

namespace kov::kovdb {

// Joins the ranges with commas and shortens a range of one ID to a single number: {3, 3} and {8,
// 11} give "3, 8-11". An empty Text marks the first range, which works because each range adds at
// least one digit.
std::string IdsText(const SkuDescription &Sku) {
  std::string Text;
  for (const IdRange &Range : Sku.Ids) {
    Text += Text.empty() ? "" : ", ";
    Text += Range.Low == Range.High ? std::to_string(Range.Low)
                                    : std::to_string(Range.Low) + "-" + std::to_string(Range.High);
  }
  return Text.empty() ? "none" : Text;
}

// Writes the family's own fields first, then one block per SKU with a table of its blobs. Optional
// facts such as the description, the unclaimed ID and the removed labels get a line only when
// present, whereas a null GUID or name is spelled out so that it can't be mistaken for an empty
// one.
std::string FamilyText(const FamilyDescription &Family, bool HexDumps) {
  std::ostringstream Out;
  Out << "Board description " << Printable(Family.Path) << " (version " << Family.Version << ")\n";
  if (!Family.Description.empty()) {
    Out << "  " << Printable(Family.Description) << "\n";
  }
  Out << "  Identify     " << IdentifyText(Family.Identify) << "\n";
  Out << "  Defaults     " << Family.Defaults.size() << "\n";
  Out << "  SKUs         " << Family.Skus.size() << "\n";
  Out << "  Fallback     "
      << (Family.Fallback ? Printable(Family.SkuLabel(*Family.Fallback))
                          : std::string("none (an ID no SKU holds stores nothing)"))
      << "\n";
  const std::optional<uint32_t> Unclaimed = Family.UnclaimedId();
  if (Unclaimed) {
    Out << "  Unclaimed    ID " << *Unclaimed << " is the lowest no SKU holds\n";
  }
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    const SkuDescription &Sku = Family.Skus[Index];
    // Fallback is an optional, and an empty one compares unequal to any index, so no SKU is marked
    // when the family has no fallback.
    Out << "\nSKU " << Index << " (" << Sku.Place << "): " << Printable(Family.SkuLabel(Index))
        << (Family.Fallback == Index ? ", the fallback" : "") << "\n";
    Out << "  value " << Hex(Sku.Value, 8) << ", GUID "
        << (Sku.Guid ? GuidToString(*Sku.Guid) : std::string("none (null)")) << ", name "
        << (Sku.Name ? "\"" + Printable(*Sku.Name) + "\"" : std::string("none (null)")) << "\n";
    Out << "  IDs " << IdsText(Sku) << "\n";
    if (!Sku.Removed.empty()) {
      Out << "  removes";
      for (const std::string &Label : Sku.Removed) {
        Out << " \"" << Printable(Label) << "\"";
      }
      Out << "\n";
    }
    // The column widths here must match those of the row format below, or the headings drift away
    // from their columns.
    Out << StringPrintf("  %3s  %-22s  %-36s  %6s  %-8s  %-22s  %s\n", "#", "label", "GUID", "size",
                        "from", "place", "bytes");
    for (size_t Blob = 0; Blob < Sku.Blobs.size(); ++Blob) {
      const FamilyBlob &Entry = Sku.Blobs[Blob];
      // The row is left open after the place column, and the branch below ends it. The c_str()
      // pointers stay valid because the temporary strings live until the end of the full
      // expression. Widths are minimums: a longer label shifts the columns after it and is not
      // cut.
      Out << StringPrintf("  %3zu  %-22s  %-36s  %6zu  %-8s  %-22s  ", Blob,
                          Printable(Entry.Blob.Label).c_str(),
                          GuidToString(Entry.Blob.Guid).c_str(), Entry.Blob.Bytes.size(),
                          BlobOriginName(Entry.Origin), Entry.Place.c_str());
      if (HexDumps) {
        Out << "\n" << HexDump(Entry.Blob.Bytes.data(), Entry.Blob.Bytes.size(), 0, "       ");
      } else {
        Out << HexPreview(Entry.Blob.Bytes.data(), Entry.Blob.Bytes.size(), 8) << "\n";
      }
      if (!Entry.Blob.Type.empty()) {
        Out << "       type " << Entry.Blob.Type << "\n"
            << TypedValueText(Family.Types, Entry.Blob.Type, Entry.Blob.Value, "         ");
      }
    }
  }
  return Out.str();
}

// Carries the same facts as FamilyText for programs to read. Strings go in without Printable,
// because the JSON library does its own escaping when it writes them out, and a missing GUID,
// name, fallback or unclaimed ID becomes null instead of a phrase. Blob bytes are given in full as
// hex.
nlohmann::json FamilyJson(const FamilyDescription &Family) {
  using Json = nlohmann::json;
  Json Skus = Json::array();
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    const SkuDescription &Sku = Family.Skus[Index];
    Json Ids = Json::array();
    for (const IdRange &Range : Sku.Ids) {
      Ids.push_back({{"low", Range.Low}, {"high", Range.High}, {"place", Range.Place}});
    }
    Json Blobs = Json::array();
    for (size_t Blob = 0; Blob < Sku.Blobs.size(); ++Blob) {
      const FamilyBlob &Entry = Sku.Blobs[Blob];
      Json Shown = {{"index", Blob},
                    {"label", Entry.Blob.Label},
                    {"guid", GuidToString(Entry.Blob.Guid)},
                    {"size", Entry.Blob.Bytes.size()},
                    {"from", BlobOriginName(Entry.Origin)},
                    {"place", Entry.Place},
                    {"source", Entry.Blob.Source},
                    {"hex", HexString(Entry.Blob.Bytes.data(), Entry.Blob.Bytes.size())}};
      // An untyped blob has neither key, so a reader has to test for "type" before using "value".
      if (!Entry.Blob.Type.empty()) {
        Shown["type"] = Entry.Blob.Type;
        Shown["value"] = Entry.Blob.Value;
      }
      Blobs.push_back(Shown);
    }
    Skus.push_back({{"index", Index},
                    {"place", Sku.Place},
                    {"value", Sku.Value},
                    {"guid", Sku.Guid ? Json(GuidToString(*Sku.Guid)) : Json(nullptr)},
                    {"name", Sku.Name ? Json(*Sku.Name) : Json(nullptr)},
                    {"ids", Ids},
                    {"removes", Sku.Removed},
                    {"fallback", Family.Fallback == Index},
                    {"blobs", Blobs}});
  }
  const std::optional<uint32_t> Unclaimed = Family.UnclaimedId();
  return {{"file", Family.Path},
          {"kind", "board description"},
          {"version", Family.Version},
          {"description", Family.Description},
          {"identify", IdentifyJson(Family.Identify)},
          {"maxId", Family.Identify.MaxId()},
          {"unclaimedId", Unclaimed ? Json(*Unclaimed) : Json(nullptr)},
          {"fallback", Family.Fallback ? Json(*Family.Fallback) : Json(nullptr)},
          {"skus", Skus}};
}

// Finds a SKU by exact name, or failing that by its numeric value, and returns its index in
// Family.Skus. The names of all SKUs are tried before any value, so a SKU named "2" wins over
// another whose value is 2. With duplicates the first one is returned.
std::optional<size_t> FindSku(const FamilyDescription &Family, const std::string &Which) {
  for (size_t Index = 0; Index < Family.Skus.size(); ++Index) {
    if (Family.Skus[Index].Name && *Family.Skus[Index].Name == Which) {
      return Index;
    }
  }
  std::optional<uint64_t> Value = ParseInteger(Which);
  // When Which does not parse as an integer, Value is empty and the loop ends before its first
  // pass.
  for (size_t Index = 0; Value && Index < Family.Skus.size(); ++Index) {
    if (Family.Skus[Index].Value == *Value) {
      return Index;
    }
  }
  return std::nullopt;
}

// Lays the SKU's blobs out as a database would hold them: header, item table, then the data back
// to back without padding. Sku must be a valid index, as it is not checked. DecodedDatabase has no
// null, so a missing GUID becomes all zeros and a missing name becomes empty; a SKU that states
// those values outright gives the same result.
DecodedDatabase SkuDatabase(const FamilyDescription &Family, size_t Sku) {
  const SkuDescription &Record = Family.Skus[Sku];
  DecodedDatabase Database;
  Database.SkuValue = Record.Value;
  Database.SkuGuid = Record.Guid.value_or(EFI_GUID{});
  Database.SkuName = Record.Name.value_or("");
  // Data starts after the complete item table, so the blob count must be known first. For two
  // blobs of 5 and 3 bytes and a table ending at offset T, the items start at T and T + 5, and
  // TotalSize is T + 8.
  uint32_t Offset = sizeof(DATABASE_HOB_HEADER) +
                    static_cast<uint32_t>(sizeof(DATABASE_HOB_ITEM) * Record.Blobs.size());
  for (size_t Index = 0; Index < Record.Blobs.size(); ++Index) {
    DecodedItem Item;
    Item.Index = static_cast<uint32_t>(Index);
    Item.Guid = Record.Blobs[Index].Blob.Guid;
    Item.DataOffset = Offset;
    Item.Data = Record.Blobs[Index].Blob.Bytes;
    // The size has to be read before Item is moved into the list, since the move may leave its
    // data empty.
    Offset += static_cast<uint32_t>(Item.Data.size());
    Database.Items.push_back(std::move(Item));
  }
  Database.TotalSize = Offset;
  return Database;
}

namespace {

// What a boot's line says of why its SKU was the one: which SKU holds the ID, and what the
// loader said; or why the boot could not be run.
std::string SummaryWhy(const FamilyDescription &Family, const BootSummary &Summary) {
  const std::optional<size_t> Held = Family.SkuOfId(Summary.Id);
  const std::string Expectation = Held              ? "held by " + Family.Skus[*Held].Place
                                  : Family.Fallback ? std::string("no SKU holds it: the fallback")
                                                    : std::string("no SKU holds it, no fallback");
  // An error replaces the whole explanation, because a boot that could not run has no choice of
  // SKU to explain. Otherwise the loader's reason is added to the expectation when there is one.
  return !Summary.Error.empty()   ? Summary.Error
         : Summary.Reason.empty() ? Expectation
                                  : Expectation + "; the loader says " + Summary.Reason;
}

// The text "none" could also be a SKU's label; the JSON report tells the two apart by its null
// expectedSku.
std::string ExpectedText(const FamilyDescription &Family, const BootSummary &Summary) {
  return Summary.ExpectedSku ? Family.SkuLabel(*Summary.ExpectedSku) : std::string("none");
}

size_t PassedCount(const std::vector<BootSummary> &Summaries) {
  size_t Passed = 0;
  for (const BootSummary &Summary : Summaries) {
    Passed += Summary.ExitCode == 0 ? 1 : 0;
  }
  return Passed;
}

} // namespace

namespace {

// Mentions sharding and parallel jobs only when there is more than one of them. Part 2 of 4 with 8
// jobs adds ", part 2 of 4 (40 boots in all), 8 side by side" for a family of 40 boots.
std::string RunText(const MultiBootRun &Run) {
  std::string Text = "on " + Run.Platform;
  if (!Run.Firmware.empty()) {
    Text += ", " + Run.Firmware;
  }
  if (Run.Parts > 1) {
    Text +=
        StringPrintf(", part %u of %u (%zu boots in all)", Run.Part, Run.Parts, Run.FamilyBoots);
  }
  if (Run.Jobs > 1) {
    Text += StringPrintf(", %u side by side", Run.Jobs);
  }
  return Text;
}

// Exit code 0 is a pass, 2 means an error, and any other code reads as a failure.
std::string ResultWord(const BootSummary &Summary) {
  return Summary.ExitCode == 0 ? "PASS" : Summary.ExitCode == 2 ? "ERROR" : "FAIL";
}

// Text as XML character data or an attribute value: each line made printable (everything but
// printable ASCII as \xNN, which XML holds), the five special characters escaped, the
// newlines kept.
std::string XmlText(const std::string &Text) {
  std::string Escaped;
  size_t Start = 0;
  for (;;) {
    // The text is cut at newlines before Printable sees it, because Printable would turn a newline
    // into \x0A.
    const size_t End = Text.find('\n', Start);
    for (const char Char :
         Printable(Text.substr(Start, End == std::string::npos ? End : End - Start))) {
      switch (Char) {
      case '&':
        // Each character is looked at once, so the ampersand of an inserted entity is not escaped
        // again. The same text must therefore pass through XmlText only once.
        Escaped += "&amp;";
        break;
      case '<':
        Escaped += "&lt;";
        break;
      case '>':
        Escaped += "&gt;";
        break;
      case '"':
        Escaped += "&quot;";
        break;
      case '\'':
        Escaped += "&apos;";
        break;
      default:
        Escaped += Char;
      }
    }
    if (End == std::string::npos) {
      return Escaped;
    }
    Escaped += '\n';
    // Start may now equal the text's length, where substr is still valid and returns an empty
    // string. "a\n" thus takes a second, empty pass and comes back with its newline kept.
    Start = End + 1;
  }
}

} // namespace

// Boots is the number of boots in this run, which for a sharded run differs from the family's
// total given by RunText. The column widths must stay in step with AllSkusLineText.
std::string AllSkusHeadingText(const FamilyDescription &Family, const MultiBootRun &Run,
                               size_t Boots) {
  return "kovdb boot " + Printable(Family.Path) + " " + Run.Mode + " " + RunText(Run) + ": " +
         std::to_string(Boots) + (Boots == 1 ? " boot (" : " boots (") +
         IdentifyText(Family.Identify) + ")\n" +
         StringPrintf("  %7s  %10s  %-16s  %-16s  %-6s  %s\n", "boot", "ID", "expected SKU",
                      "chosen SKU", "result", "why");
}

// Index counts from 0 but is shown from 1, so index 0 of 12 boots reads "1/12". Needing only one
// summary, the line can be made as soon as its boot is done; the failed checks follow on lines of
// their own.
std::string AllSkusLineText(const FamilyDescription &Family, const BootSummary &Summary,
                            size_t Index, size_t Boots) {
  const std::string Place = std::to_string(Index + 1) + "/" + std::to_string(Boots);
  std::string Text =
      StringPrintf("  %7s  %10u  %-16s  %-16s  %-6s  %s\n", Place.c_str(), Summary.Id,
                   Printable(ExpectedText(Family, Summary)).c_str(),
                   Printable(Summary.Chosen.empty() ? "-" : Summary.Chosen).c_str(),
                   ResultWord(Summary).c_str(), Printable(SummaryWhy(Family, Summary)).c_str());
  for (const std::string &Failure : Summary.Failed) {
    Text += "                       FAIL  " + Printable(Failure) + "\n";
  }
  return Text;
}

// The result is PASS only if every boot passed: 11 of 12 gives FAIL. The time is left out unless
// the run is timed, so the text of an untimed run does not vary with its duration.
std::string AllSkusSummaryText(const MultiBootRun &Run, const std::vector<BootSummary> &Summaries,
                               double Seconds) {
  const size_t Passed = PassedCount(Summaries);
  return StringPrintf("Summary: %zu of %zu boots passed", Passed, Summaries.size()) +
         (Run.Timed ? StringPrintf(" in %.2f s", Seconds) : std::string()) + "\nResult: " +
         (Passed == Summaries.size() ? "PASS" : "FAIL") + "\n";
}

nlohmann::json AllSkusJson(const FamilyDescription &Family, const MultiBootRun &Run,
                           const std::vector<BootSummary> &Summaries, double Seconds) {
  using Json = nlohmann::json;
  Json Boots = Json::array();
  for (const BootSummary &Summary : Summaries) {
    Boots.push_back(
        {{"id", Summary.Id},
         {"expectedSku", Summary.ExpectedSku ? Json(*Summary.ExpectedSku) : Json(nullptr)},
         {"expected", ExpectedText(Family, Summary)},
         {"chosen", Summary.Chosen},
         {"why", SummaryWhy(Family, Summary)},
         {"passed", Summary.ExitCode == 0},
         {"exitCode", Summary.ExitCode},
         {"failed", Summary.Failed}});
    // An untimed boot lacks the "seconds" key altogether, while the run's own "seconds" below is
    // kept and set to null.
    if (Run.Timed) {
      Boots.back()["seconds"] = Summary.Seconds;
    }
  }
  const size_t Passed = PassedCount(Summaries);
  return {{"board", Family.Path},
          {"identify", IdentifyJson(Family.Identify)},
          {"mode", Run.Mode},
          {"platform", Run.Platform},
          {"firmware", Run.Firmware},
          {"shard", {{"part", Run.Part}, {"parts", Run.Parts}, {"familyBoots", Run.FamilyBoots}}},
          {"jobs", Run.Jobs},
          {"boots", Boots},
          {"passed", Passed == Summaries.size()},
          {"passedCount", Passed},
          {"seconds", Run.Timed ? Json(Seconds) : Json(nullptr)}};
}

// Builds one test suite with a test case per boot, so the totals on the outer and inner elements
// are the same. Names are put together from raw text and escaped as a whole when written.
std::string AllSkusJunit(const FamilyDescription &Family, const MultiBootRun &Run,
                         const std::vector<BootSummary> &Summaries, double Seconds) {
  size_t Failures = 0;
  size_t Errors = 0;
  for (const BootSummary &Summary : Summaries) {
    // JUnit separates a test that ran and failed from one that broke down, so exit codes 1 and 2
    // are counted apart.
    Failures += Summary.ExitCode == 1 ? 1 : 0;
    Errors += Summary.ExitCode == 2 ? 1 : 0;
  }
  const std::string Suite = "kovdb boot " + Family.Path + " " + Run.Mode + " on " + Run.Platform;
  std::string Xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Xml += StringPrintf("<testsuites tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" time=\"%.3f\">\n",
                      Summaries.size(), Failures, Errors, Seconds);
  Xml += StringPrintf("  <testsuite name=\"%s\" tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" "
                      "skipped=\"0\" time=\"%.3f\">\n",
                      XmlText(Suite).c_str(), Summaries.size(), Failures, Errors, Seconds);
  Xml += "    <properties>\n";
  const std::pair<const char *, std::string> Properties[] = {
      {"board", Family.Path},
      {"mode", Run.Mode},
      {"platform", Run.Platform},
      {"firmware", Run.Firmware},
      {"shard", std::to_string(Run.Part) + "/" + std::to_string(Run.Parts)}};
  for (const auto &[Name, Value] : Properties) {
    Xml +=
        "      <property name=\"" + std::string(Name) + "\" value=\"" + XmlText(Value) + "\"/>\n";
  }
  Xml += "    </properties>\n";
  for (const BootSummary &Summary : Summaries) {
    const std::string Name =
        "ID " + std::to_string(Summary.Id) + " (" + ExpectedText(Family, Summary) + ")";
    Xml += StringPrintf("    <testcase classname=\"%s\" name=\"%s\" time=\"%.3f\"",
                        XmlText(Family.Path).c_str(), XmlText(Name).c_str(), Summary.Seconds);
    // A passing boot closes its element at once and skips the closing tag at the end of the loop.
    if (Summary.ExitCode == 0) {
      Xml += "/>\n";
      continue;
    }
    Xml += ">\n";
    if (Summary.ExitCode == 2) {
      // XmlText keeps newlines, but an XML parser turns a literal newline in an attribute into a
      // space. The element's body therefore repeats the error with its lines intact.
      Xml += "      <error message=\"" + XmlText(SummaryWhy(Family, Summary)) + "\">" +
             XmlText(Summary.Error) + "</error>\n";
    } else {
      std::string Detail;
      for (const std::string &Failure : Summary.Failed) {
        Detail += Failure + "\n";
      }
      if (!Summary.Error.empty()) {
        Detail += Summary.Error;
      }
      // The message is the first failed check, with the full list in the body. If no check is
      // recorded, the reason stands in, and front() is not called on an empty list.
      Xml +=
          "      <failure message=\"" +
          XmlText(Summary.Failed.empty() ? SummaryWhy(Family, Summary) : Summary.Failed.front()) +
          "\">" + XmlText(Detail) + "</failure>\n";
    }
    Xml += "    </testcase>\n";
  }
  Xml += "  </testsuite>\n</testsuites>\n";
  return Xml;
}

} // namespace kov::kovdb
