// CRC-8 (polynomial 0x07, register from 0xFF) and CRC-32 (polynomial 0x04C11DB7, register from 0),
// both most significant bit first, without final exclusive-or.
#pragma once

#include <cstdint>

// Builds UploadState.crc8Table once per process (while crc8Ready is 0).
void fw_upload_Crc8Table();
// Builds UploadState.crc32Table.
void fw_upload_Crc32Table();
