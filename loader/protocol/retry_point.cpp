/*
 * Keeps one flag that tells the request readers whether a RetryUnwind they throw would be caught.
 */
#include "protocol/retry_point.h"

namespace {

bool g_retryArmed = false;

}  // namespace

void fw_upload_ArmRetryPoint() { g_retryArmed = true; }

void fw_upload_DisarmRetryPoint() { g_retryArmed = false; }

bool fw_upload_RetryPointArmed() { return g_retryArmed; }
