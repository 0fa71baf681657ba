#include "kovdb/report/OsPhaseReport.h"

#include "kovdb/io/Io.h"
#include "kovdb/report/HobDecoder.h"

namespace kov::kovdb {

namespace {

using Json = nlohmann::json;

} // namespace

std::string DriverReportText(const DriverReport &Report) {
  if (!Report.Begun) {
    return "no report (it did not run)";
  }
  std::string Text = StringPrintf("ran as %u-bit code", Report.Width);
  if (!Report.Ended) {
    return Text + ", its report stops before its last line";
  }
  Text += ": " + StatusName(Report.Status);
  if (Report.Acpi || Report.Config) {
    Text += std::string(", ") +
            (Report.Acpi && Report.Config ? "ACPI table and configuration table"
             : Report.Acpi                ? "ACPI table"
                                          : "configuration table") +
            " installed, " + std::to_string(Report.Size) + " bytes" +
            (Report.Identification ? ", with the identification HOB" : "");
  } else {
    Text += ", nothing installed";
  }
  if (Report.NoAcpiProtocol) {
    Text += " (no ACPI table protocol: " + StatusName(Report.NoAcpiStatus) + ")";
  }
  if (Report.Fault != "none") {
    Text +=
        " (fault " + Printable(Report.Fault) + ", detail " + std::to_string(Report.Detail) + ")";
  }
  return Text;
}

std::string OsPhaseText(const OsPhaseResults &Os) {
  std::string Text = "\nOperating system (Linux " + Printable(Os.Kernel) +
                     ", the initramfs kovdb built: " +
                     StringPrintf("%llu bytes, %llu gzip-compressed)\n",
                                  static_cast<unsigned long long>(Os.InitramfsBytes),
                                  static_cast<unsigned long long>(Os.InitramfsGzipBytes));
  Text += "  DXE driver (" + Printable(Os.Driver) + "): " + DriverReportText(Os.Report) + "\n";
  if (!Os.Begun) {
    return Text + "  the init script's first line never came\n";
  }
  if (!Os.Ended) {
    return Text + "  the init script's last line never came\n";
  }
  Text +=
      StringPrintf("  kovdb dump --os --json exited %d after %.1f s", Os.DumpStatus, Os.OsSeconds);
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
    Text += ": " + Printable(First.size() > 200 ? First.substr(0, 200) + "..." : First) + "\n";
  }
  return Text;
}

Json OsPhaseJson(const OsPhaseResults &Os) {
  const DriverReport &Report = Os.Report;
  return {{"kernel", Os.Kernel},
          {"initramfsBytes", Os.InitramfsBytes},
          {"initramfsGzipBytes", Os.InitramfsGzipBytes},
          {"driver",
           {{"file", Os.Driver},
            {"ran", Report.Begun},
            {"width", Report.Width},
            {"ended", Report.Ended},
            {"status", StatusName(Report.Status)},
            {"acpi", Report.Acpi},
            {"config", Report.Config},
            {"identification", Report.Identification},
            {"size", Report.Size},
            {"noAcpiProtocol", Report.NoAcpiProtocol},
            {"fault", Report.Fault},
            {"detail", Report.Detail}}},
          {"initBegun", Os.Begun},
          {"initEnded", Os.Ended},
          {"osSeconds", Os.OsSeconds},
          {"dumpStatus", Os.DumpStatus},
          {"dump", Os.Dump ? *Os.Dump : Json(nullptr)},
          {"output", Os.Dump ? Json(nullptr) : Json(Os.Output)}};
}

} // namespace kov::kovdb
