// Sound files written byte by byte, for the shapes libsndfile would never
// write itself: the importer's hostile packs, in its tests and its benchmark.
// Free of GoogleTest.
#pragma once

#include <cstddef>
#include <string>

// An IMA ADPCM WAV file of silence, size bytes in all: blocks of zeros,
// 2041 mono samples in each 1024 bytes. Zipped, a few hundred KiB stand for
// some 535 million samples.
std::string adpcm_silence(size_t size);
