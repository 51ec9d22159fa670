// Decoding a pack's audio, cutting clips out of it at sample precision, and
// writing them as FLAC.
#pragma once

#include "engine/clip_names.h"
#include "import/config.h"

#include <cstddef>
#include <string>
#include <vector>

// Decoded audio of all files together, counted as it is held: mono 32-bit
// floats, 268 M frames (101 minutes at 44.1 kHz). A pack that expands
// beyond this is refused.
constexpr size_t DECODED_AUDIO_LIMIT = size_t(1) << 30;
constexpr size_t DECODED_FRAME_SIZE = sizeof(float);

struct Decoded {
    int rate;
    std::vector<float> mono; // the channels averaged, full scale at +-1
};

// Decodes a file's bytes with libsndfile; *budget is what may still be
// held of decoded audio, in bytes, and shrinks by what this file holds:
// the memory it takes never exceeds the budget, even while it grows. A file that is a
// clip as a whole may run for at most CLIP_SECONDS_LIMIT. label names the
// file and field in messages.
bool audio_decode(const std::string &bytes, const std::string &label, bool whole_clip,
                  size_t *budget, Decoded *out, std::string *error);

// The message for a clip longer than CLIP_SECONDS_LIMIT; label names the
// file and field.
std::string long_clip(const std::string &label);

// The frame that a time names: the nearest one, halves rounded up.
long frame_at(double ms, int rate);
// The frames [*first, *last) of a source in audio of that many frames,
// clamped to its end; false with the reason when nothing is left to play.
bool slice_frames(const ClipSource &source, long frames, int rate, long *first, long *last,
                  std::string *why);

// 16-bit samples run from -32768 to 32767: a recording that peaks at full
// scale in 16 bits passes unchanged.
constexpr double SAMPLE_HIGHEST = 32767.0 / 32768.0, SAMPLE_LOWEST = -1.0;

// The gain that keeps the pack's own levels, times its recommended volume,
// unless that would push the loudest sample past full scale.
// highest is the largest sample, lowest the smallest (negative) one.
double level_gain(float highest, float lowest, double volume);
// How far samples times gain would go past full scale: the factor of the
// furthest one, at most 1 when none does.
double overshoot(float highest, float lowest, double gain);
// Brings the samples of one clip within full scale where they go past it:
// a peak limiter that looks ahead, so that its gain falls in a smooth ramp
// of LIMIT_ATTACK_SECONDS before each peak, without a step that would
// distort, and comes back with LIMIT_RELEASE_SECONDS' time constant after
// it. What comes before the ramp is left as it was; no sample gets more
// gain than it needs to stay within full scale.
constexpr double LIMIT_ATTACK_SECONDS = 0.0015, LIMIT_RELEASE_SECONDS = 0.05;
void peak_limit(std::vector<float> *samples, int rate);
// Writes samples times gain as a new 16-bit mono FLAC file; label names it
// in messages.
bool flac_write(const std::string &path, const std::string &label, const float *samples,
                size_t count, int rate, double gain, std::string *error);
// Writes a new file (never one that exists) and puts it on disk; false with
// errno set.
bool file_write(const std::string &path, const std::string &bytes);
