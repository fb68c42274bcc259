// vexaro-store convert INPUT OUTPUT [ARGUMENT...]: runs the converter on a file
// exactly as a download row does after its transfer (same converter lookup,
// command line and outcome rules) and prints each text the row would show,
// in the words the program's row would show it (see UseRowTexts). It checks
// an install's converter link without a download; the error record is left
// alone.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "store/ConsoleRow.h"
#include "store/StoreTool.h"
#include "transfer/Conversion.h"

namespace store {

int StoreConvert(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args[0].empty() || args[1].empty()) {
    err << "usage: vexaro-store convert INPUT OUTPUT [ARGUMENT...]\n";
    return 2;
  }
  std::error_code ignored;
  ConsoleRow row(out);
  transfer::ConversionJob job;
  job.events = &row;
  job.inputPath = platform::FromUtf8(std::filesystem::absolute(args[0], ignored).string());
  job.targetPath = platform::FromUtf8(std::filesystem::absolute(args[1], ignored).string());
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (i > 2) job.conversionArguments += u' ';
    job.conversionArguments += platform::FromUtf8(args[i]);
  }
  UseRowTexts(row, true);
  row.targetPath = job.targetPath;
  row.recordErrors = false;
  row.OnFinished(transfer::RunConversion(job));
  return row.ExitCode();
}

}  // namespace store
