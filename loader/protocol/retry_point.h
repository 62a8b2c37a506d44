// The retry point of the transfer loop.
//
// RetryUnwind is thrown only by fw_upload_ReadLengthRequest and fw_upload_ReadRequest, to abandon
// the transfer loop's current pass, and caught only at the top of that pass in
// fw_upload_TransferImage. It carries nothing; nothing is reset when it is caught.
//
// The readers throw only while the retry point is armed. fw_upload_TransferImage arms it while its
// try-block is active and disarms it before it returns, so calls made during synchronisation and
// the baud-rate switch (no catcher on the stack) return instead of throwing.
#pragma once

struct RetryUnwind {};

// Marks the transfer loop's catcher as present. Call when entering the try-block of the loop.
void fw_upload_ArmRetryPoint();
// Marks it as gone. Call before fw_upload_TransferImage returns (every return path).
void fw_upload_DisarmRetryPoint();
// True between fw_upload_ArmRetryPoint and fw_upload_DisarmRetryPoint.
bool fw_upload_RetryPointArmed();
