// Cuts a source short (or makes it grow) while write_newc_entry copies it, at a chosen point of
// the copy, through the copy's seams (data_copy.h): the kernel's copy, or the buffer's reads
// with the kernel refusing. Used in-process by data_copy_test, and in rampack_cut, a build of
// rampack for the tests that installs it from the environment (RAMPACK_CUT).
#pragma once

#include <cstdint>
#include <string>

enum class CutPath { kKernel, kBuffer };

// From the moment `at` bytes of the data have been copied, `source` has `to` bytes (truncate:
// shorter, or longer with zeros). The cut happens once, just before the next piece of the copy.
void InstallCut(CutPath path, const std::string& source, std::uint64_t at, std::uint64_t to);

// The real copy_file_range and pread back in the seams.
void RemoveCut();

// Whether the cut has happened since InstallCut.
bool CutDone();
