/*
 * Defines the one run-state record and the platform service table that the loader shares.
 */
#include "state/upload_state.h"

UploadStateRecord UploadState;
// Static storage starts every slot as a null pointer until something installs the services.
ComServiceTable ComServices;
