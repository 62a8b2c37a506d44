// tarnstep's fixed texts for refused command lines, as the tests expect them byte for byte.
#pragma once

inline const char* const kUsage =
    "Utility for downloading firmware using COM port\n"
    "Usage: :tarnstep <ComPort> <BaudRate> <FlowControl> <FileName> [Second BaudRate]\n"
    "--e.g. tarnstep com3 115200 0 uartvx7.bin\n"
    "--e.g. tarnstep ttyUSB# 115200 0 uartvx7.bin\n"
    "--e.g. tarnstep com3 115200 0 uartvx9.bin 3000000\n"
    "--e.g. tarnstep ttyUSB# 115200 0 uartvx9.bin 3000000\n";

// Printed without a line break after it.
inline const char* const kFlowUsage =
    "Usage: tarnstep <ComPort> <BaudRate> <FlowControl> <FileName>, FlowControl should be 0 or 1";
