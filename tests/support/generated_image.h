// A generated image in a file, for tests that download it and compare what the chip received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chipsim/image.h"

// Writes the emulator's image of `size` bytes from `seed` to `path`, and keeps its bytes in
// `image`.
inline testing::AssertionResult WriteGeneratedImage(const std::string& path, std::size_t size, std::uint32_t seed,
                                                    std::vector<std::uint8_t>* image) {
  std::string error;
  if (!chipsim::MakeImage(size, seed, image, &error)) return testing::AssertionFailure() << error;
  if (!chipsim::WriteFile(path, *image)) return testing::AssertionFailure() << "cannot write " << path;
  return testing::AssertionSuccess();
}
