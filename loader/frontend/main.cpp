/*
 * Process entry: passes the command line to fw_upload_Main, which never returns.
 */
#include "frontend/frontend.h"

int main(int argc, char** argv) { fw_upload_Main(argc, argv); }
