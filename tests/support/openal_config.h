// OpenAL Soft configurations for tests, and reading what the wave writer
// rendered.
#pragma once

#include <string>
#include <vector>

// Writes an alsoft.conf into dir for the wave writer (rendering into
// wav_path) or, with an empty wav_path, the null backend. extra holds more
// lines, for instance "sources = 16" under [general] or "[wave]\n...".
std::string write_openal_config(const std::string &dir, const std::string &wav_path,
                                const std::string &general_extra = "",
                                const std::string &wave_extra = "");
// Environment changes for program_start under which a run that wrongly went
// on to start-up ends soon: no X display, OpenAL's null backend. The C locale
// pins the command-line parser's diagnostics to their untranslated words.
std::vector<std::string> quiet_program_env();
// Points ALSOFT_CONF of this process at the file; call it before OpenAL is
// first used in the process.
void use_openal_config(const std::string &config_path);

// The samples of a WAV file as the wave writer leaves it, also when the
// writer was killed before it could fix the header's sizes: interleaved
// floats in -1..1.
struct RenderedAudio {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};
RenderedAudio read_rendered_wav(const std::string &path);
// Root mean square of one channel over frames [first, last).
double channel_rms(const RenderedAudio &audio, int channel, size_t first, size_t last);
// The pitch of a tone on one channel over frames [first, last), from its
// zero crossings.
double zero_crossing_hz(const RenderedAudio &audio, int channel, size_t first, size_t last);

// A run of sound in a stereo render: frames [first, last), the pitch of its
// louder channel and the RMS of each.
struct Burst {
    size_t first, last;
    double hz;
    double left_rms, right_rms;
};
// The runs of sound (a millisecond's peak above 0.02) separated by at least
// 5 ms of silence, in order; the audio has two channels.
std::vector<Burst> find_bursts(const RenderedAudio &audio);
// The pitch of the tone in a burst, finer than the burst's edges (and so
// zero_crossing_hz) allow: from the times of its first and last upward zero
// crossings, each placed between its two samples, on the louder channel.
double burst_tone_hz(const RenderedAudio &audio, const Burst &burst);
