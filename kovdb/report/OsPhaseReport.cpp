/*
 * Turns the results of a boot's operating system phase into report text and JSON. Both functions
 * only read an OsPhaseResults that was filled beforehand. The text follows the order of the boot,
 * from init script to dump to verify, and stops at the first stage that never reported. The JSON
 * always has the same keys, with null where a value would mean nothing.
 */
#include "kovdb/report/OsPhaseReport.h"

#include "kovdb/io/Io.h"
#include "kovdb/report/HobDecoder.h"

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

} // namespace

std::string OsPhaseText(const OsPhaseResults &Os) {
  std::string Text =
      "\nOperating system (Linux " + Printable(Os.Kernel) + ", the initramfs kovdb built: " +
      StringPrintf("%llu bytes, %llu gzip-compressed, in %.1f s)\n",
                   static_cast<unsigned long long>(Os.InitramfsBytes),
                   static_cast<unsigned long long>(Os.InitramfsGzipBytes), Os.InitramfsSeconds);
  // Without the begin marker there is no dump or verify output to describe, so the section ends
  // here.
  if (!Os.Begun) {
    return Text + "  the init script's first line never came\n";
  }
  if (!Os.Ended) {
    return Text + "  the init script's last line never came\n";
  }
  Text +=
      StringPrintf("  kovdb dump --os --json exited %d after %.1f s", Os.DumpStatus, Os.DumpSeconds);
  // Indexing a const Json cannot add a missing key, so a document stored in Dump must have "table"
  // and "databases", as OsTableJson writes them.
  if (Os.Dump) {
    const Json &Dump = *Os.Dump;
    const Json &Table = Dump["table"];
    Text += ": " + Printable(Dump.value("source", "")) + ", " +
            std::to_string(Table.value("length", 0u)) + " bytes";
    if (Dump["databases"].is_array() && !Dump["databases"].empty()) {
      const Json &Sku = Dump["databases"][0]["sku"];
      Text += ", SKU \"" + Printable(Sku.value("name", "")) + "\", " +
              std::to_string(Dump["databases"][0]["items"].size()) + " items";
    }
    Text += "\n";
  } else {
    // Its message (a refusal) or the first line of what it printed.
    std::string First = Os.Output.substr(0, Os.Output.find('\n'));
    // The cut comes before Printable, so the limit counts raw bytes: a line of 250 shows its first
    // 200 and "...". Output without a newline is taken whole.
    Text += ": " + Printable(First.size() > 200 ? First.substr(0, 200) + "..." : First) + "\n";
  }
  if (!Os.Tpm) {
    return Text + "  no TPM: nothing is measured\n";
  }
  if (!Os.VerifyBegun || !Os.VerifyEnded) {
    return Text + "  kovdb verify --os --json: " +
           (Os.VerifyBegun ? "its end marker never came\n" : "its begin marker never came\n");
  }
  Text += StringPrintf("  kovdb verify --os --json exited %d after %.1f s", Os.VerifyStatus,
                       Os.OsSeconds);
  // The type check keeps get from throwing on a "result" that is no string; such a document falls
  // back to the raw first line.
  if (Os.Verify && Os.Verify->contains("result") && (*Os.Verify)["result"].is_string()) {
    Text += ": " + Printable((*Os.Verify)["result"].get<std::string>());
  } else {
    std::string First = Os.VerifyOutput.substr(0, Os.VerifyOutput.find('\n'));
    Text += ": " + Printable(First.size() > 200 ? First.substr(0, 200) + "..." : First);
  }
  if (!Os.ExpectedDigest.empty()) {
    Text += "; the table's data as the firmware had it: SHA-256 " + Os.ExpectedDigest;
  }
  return Text + "\n";
}

Json OsPhaseJson(const OsPhaseResults &Os) {
  // Raw output is given only where no JSON was parsed from it. dumpStatus stays -1 if the dump
  // never finished, while verifyStatus becomes null.
  return {{"kernel", Os.Kernel},
          {"initramfsBytes", Os.InitramfsBytes},
          {"initramfsGzipBytes", Os.InitramfsGzipBytes},
          {"initramfsSeconds", Os.InitramfsSeconds},
          {"initBegun", Os.Begun},
          {"initEnded", Os.Ended},
          {"osSeconds", Os.OsSeconds},
          {"dumpSeconds", Os.DumpSeconds},
          {"dumpStatus", Os.DumpStatus},
          {"dump", Os.Dump ? *Os.Dump : Json(nullptr)},
          {"output", Os.Dump ? Json(nullptr) : Json(Os.Output)},
          {"tpm", Os.Tpm},
          {"verifyStatus", Os.Tpm && Os.VerifyEnded ? Json(Os.VerifyStatus) : Json(nullptr)},
          {"verify", Os.Verify ? *Os.Verify : Json(nullptr)},
          {"verifyOutput", Os.Tpm && !Os.Verify ? Json(Os.VerifyOutput) : Json(nullptr)},
          {"expectedDigest", Os.ExpectedDigest.empty() ? Json(nullptr) : Json(Os.ExpectedDigest)}};
}

} // namespace kov::kovdb
