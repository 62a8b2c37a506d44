#include <cstdlib>

#include "download/driver.h"
#include "frontend/frontend.h"
#include "state/upload_state.h"
#include "protocol/checksum.h"
#include "serial/port_record.h"

namespace {

// A lost port ends the run like a failed download: the outcome lines, then status 7.
void EndRunOnLostPort() { std::exit(fw_upload_ReportOutcome(RESULT_PORT_LOST, 0, 0)); }

}  // namespace

// Every path ends in exit, which also flushes what standard output still buffers.
void fw_upload_Main(int argc, char** argv) {
  fw_upload_InstallLinuxServices();
  fw_upload_SetPortLostHandler(EndRunOnLostPort);
  fw_upload_Crc8Table();
  const std::uint64_t startMs = ComServices.NowMs();  // the elapsed time includes checks and port opening

  RunArguments args;
  const std::int32_t status = fw_upload_ReadCommandLine(argc, argv, &args);
  if (status != 0) std::exit(status);
  fw_upload_PrintBanner(args);

  const std::int32_t result =
      fw_upload_RunDownload(args.comPort, args.baudRate, args.flowControl, args.secondBaudRate);
  std::exit(fw_upload_ReportOutcome(result, startMs, args.secondBaudRate));
}
