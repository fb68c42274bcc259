// The conversion runner: turns a finished download into the format the user
// chose by running the converter (<ProgramFilesCommon()>/Vexaro/ffmpeg, see
// platform/ProgramFolders.h) on it, reporting the run as events.
//
// Calling sequence: the worker calls RunConversion() on its own thread after
// the transfer into its temporary file succeeded; afterwards it hands the
// outcome to OnFinished. The call blocks until the converter has ended
// (OnConversionProgress about once a second while it runs). The stop event
// (Cancel, or the owner going away) ends the converter.
//
// The converter never writes the target itself: it writes an unfinished file
// beside it ("song.vxpart.mp3", reserved with an exclusive create, so the
// converter's -y can only replace that), which is renamed onto the target once
// the converter has succeeded. An existing target is replaced only when
// job.replaceTarget says the user agreed to it; otherwise the result takes
// the first free name "song (2).mp3", ... Whenever the conversion fails or is
// stopped, the unfinished file is removed, so no partial result is left
// looking like one.
//
// Progress: the converter reports its position (-progress) and the input's
// duration through one pipe; where both are known the position is the share
// done, else it follows the elapsed time on a logarithmic curve. It starts at
// 0 and only ever moves forward.
//
// Outcomes (stage Conversion unless said):
//   - Done: resultPath the converted file, convertedSize its size;
//   - Failed, stage ConverterLaunch: the converter did not start (or its
//     output file could not be reserved); failure.code the error number;
//   - Failed: the converter failed (exit code not 0, killed: 128 + signal, or
//     exit 0 with nothing written: kErrConverterNoOutput), or its result could
//     not be put in place (WriteFailed, the error number);
//   - Cancelled: stopped.
// After a failure or a stop the download is not lost: the input is moved
// beside the target, named like the target but with the download's own
// extension (nativeExtension, else the input's), as "name (2).ext" and so on
// when that name is taken; resultPath says where it went (empty when it could
// not be moved, and the input then stays). After a done conversion the input
// stays for the owner to delete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transfer/DownloadEvents.h"
#include "transfer/Outcome.h"

namespace transfer {

// A converter that exits 0 but leaves an empty output (E_FAIL).
inline constexpr std::uint32_t kErrConverterNoOutput = 0x80004005u;

struct ConversionJob {
  DownloadEvents* events = nullptr;
  std::u16string inputPath;
  std::u16string targetPath;
  // Passed unquoted, as they stand.
  std::u16string conversionArguments;
  bool replaceTarget = false;
  // Without '.'; may be empty.
  std::u16string nativeExtension;
};

// Reports OnPhase(Converting) first, never OnFinished.
Outcome RunConversion(const ConversionJob& job);

// The converter's command line: the quoted program path, -i and the quoted
// input, -y, the arguments as they stand and the quoted output, e.g.
//   "/usr/libexec/Vexaro/ffmpeg" -i "/tmp/vx_1.flv" -y -acodec mp3 "/m/a.mp3"
// Empty arguments leave two blanks before the output. The file paths are
// quoted with platform::QuoteArgument, so a quote or a trailing backslash in a
// file name reaches the converter unchanged instead of splitting the line.
std::u16string BuildConversionCommandLine(const std::u16string& programFolder,
                                          const std::u16string& inputPath,
                                          const std::u16string& arguments,
                                          const std::u16string& outputPath);

// What RunConversion puts before the format's arguments: the converter's
// progress report on its standard output, without its status line.
inline constexpr char16_t kConverterProgressOptions[] = u"-nostats -progress pipe:1 ";

// Reserves the converter's output beside target: "song.vxpart.mp3", or
// "song.vxpart-2.mp3" ... when another conversion of the same name runs
// (exclusive creates, mode 0666 less the umask). Empty (LastError set) when
// no name can be had.
std::u16string ReserveUnfinishedOutput(const std::u16string& target);

// Bar position after `passes` one-second waits (passes >= 1): 5 after one,
// then (int)(log10f(passes) / 0.03f): 10, 15, 23 ... 100 after 1000, and
// beyond 100 (shown full) later.
int ConversionBarPosition(std::uint32_t passes);

// Reads the converter's output as it arrives, in pieces of any size: the
// input's duration from its "Duration: HH:MM:SS.ss" line and the position
// from the progress report's out_time_us (or out_time_ms, which older
// converters also give in microseconds). Values it cannot read ("N/A") are
// skipped.
class ConverterProgress {
 public:
  void Feed(std::string_view bytes);
  // 0..100: the share of the duration that has been written; -1 while the
  // duration or the position is unknown.
  int Percent() const;

 private:
  void Line(std::string_view line);

  std::string partial_;
  std::int64_t durationUs_ = -1;
  std::int64_t positionUs_ = -1;
};

}  // namespace transfer
