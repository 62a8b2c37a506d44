/*
 * Fills the shared ComServices table with the Linux serial-port and clock functions, so every
 * ComServices call elsewhere, such as the port open, reads, writes and CTS waits of a download,
 * reaches the Linux implementations.
 */
#include "frontend/frontend.h"
#include "state/upload_state.h"
#include "serial/serial_linux.h"

// Has to run before fw_upload_RunDownload, whose port open, reads and writes all go through
// ComServices.
void fw_upload_InstallLinuxServices() {
  ComServices = ComServiceTable{
      .NowMs = fw_upload_NowMs_Linux,
      .SleepMs = fw_upload_SleepMs_Linux,
      .ComOpenPort = fw_upload_ComOpenPort_Linux,
      .ComClosePort = fw_upload_ComClosePort_Linux,
      .ComReadChar = fw_upload_ComReadChar_Linux,
      .ComReadChars = fw_upload_ComReadChars_Linux,
      .ComPendingBytes = fw_upload_ComPendingBytes_Linux,
      .ComFlushInput = fw_upload_ComFlushInput_Linux,
      .ComWriteByte = fw_upload_ComWriteByte_Linux,
      .ComWriteBytes = fw_upload_ComWriteBytes_Linux,
      .ComCtsHigh = fw_upload_ComCtsHigh_Linux,
      .ComWaitCts = fw_upload_ComWaitCts_Linux,
  };
}
