/*
 * Writes the header field by field, lowest byte first, then appends the zeroed blocks.
 */
#include "support/wav_bytes.h"

#include <cstdint>

std::string adpcm_silence(size_t size)
{
    constexpr uint32_t BLOCK = 1024, SAMPLES_PER_BLOCK = 2041, RATE = 44100;
    std::string bytes;
    auto put = [&](uint32_t value, int width) {
        for (int i = 0; i < width; i++)
            bytes += (char)(value >> (8 * i));
    };
    // The header takes 48 bytes and only whole blocks follow: size 3000 leaves 2952, so data is
    // 2048 and the file 2096 bytes.
    uint32_t data = (uint32_t)((size - 48) / BLOCK * BLOCK);
    bytes += "RIFF";
    put(40 + data, 4);
    bytes += "WAVEfmt ";
    put(20, 4);
    put(0x11, 2); // IMA ADPCM
    put(1, 2);
    put(RATE, 4);
    put(RATE * BLOCK / SAMPLES_PER_BLOCK, 4);
    put(BLOCK, 2);
    put(4, 2);
    put(2, 2);
    put(SAMPLES_PER_BLOCK, 2);
    bytes += "data";
    put(data, 4);
    bytes.resize(bytes.size() + data, '\0');
    return bytes;
}
