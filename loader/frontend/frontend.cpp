#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "download/driver.h"
#include "download/transfer.h"
#include "frontend/frontend.h"
#include "state/run_result.h"
#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "serial/port_record.h"
#include "trace/trace.h"

namespace {

[[noreturn]] void EndProcess(std::int32_t status) {
  trace::ExitStatus(status);
  fw_upload_TraceFinish();
  std::exit(status);
}

// A lost or held port ends the run like a failed download: the progress line held back, the
// outcome lines, then its status.
void EndRunForPort(std::int32_t result) {
  fw_upload_EndProgress();
  EndProcess(fw_upload_ReportOutcome(result, 0, 0));
}

}  // namespace

// Every path ends in exit, which also flushes what standard output still buffers.
void fw_upload_Main(int argc, char** argv) {
  // The trace is asked for through the environment, so the command line stays as it is; its
  // clock starts here, with the run's, but its file is opened only with the port.
  const char* const tracePath = std::getenv("TARNSTEP_TRACE");
  if (tracePath != nullptr && *tracePath != '\0') fw_upload_TraceBegin(tracePath, argc, argv);
  // Into a pipe or a file, whole lines go out as they are printed, so that a run ended by a
  // signal leaves its log complete up to the progress line being rewritten; those lines carry no
  // newline and stay buffered, so the transfer makes no extra system call for them.
  if (isatty(fileno(stdout)) == 0) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // A journal or a job's log asks for progress in lines of its own (only this exact value).
  const char* const progress = std::getenv("TARNSTEP_PROGRESS");
  fw_upload_ProgressInLines(progress != nullptr && std::strcmp(progress, "lines") == 0);
  fw_upload_InstallLinuxServices();
  fw_upload_SetPortFailureHandler(EndRunForPort);
  fw_upload_Crc8Table();
  const std::uint64_t startMs = ComServices.NowMs();  // the elapsed time includes checks and port opening

  std::int32_t answered = RESULT_OK;
  if (fw_upload_AnswerInfoOption(argc, argv, &answered)) EndProcess(answered);
  RunArguments args;
  const std::int32_t status = fw_upload_ReadCommandLine(argc, argv, &args);
  if (status != RESULT_OK) EndProcess(status);
  fw_upload_PrintBanner(args);

  const std::int32_t result =
      fw_upload_RunDownload(args.comPort, args.baudRate, args.flowControl, args.secondBaudRate);
  fw_upload_NameImageRefusal(args.fileName, result);
  EndProcess(fw_upload_ReportOutcome(result, startMs, args.secondBaudRate));
}
