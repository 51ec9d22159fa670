// Whether alSourcePlay and the render of PipeWire's data thread contend
// inside OpenAL Soft. The program renders its mix from a loopback device
// (engine/pipewire.h): alcRenderSamplesSOFT takes the device's lock for
// the whole mix, and alSourcePlay takes the same lock to start a voice. This
// driver renders 256 frames every 5.33 ms on a SCHED_FIFO thread (where the
// process may have one), as PipeWire's data thread does, for a number of
// seconds, first alone and then while another thread starts sources as
// fast as a key repeat never could (every 0.5 ms), the same sources
// sounding in both rounds, and reports how long each render and each play
// took, and how often a play began while a render held the lock.
//
//   cq_loopback_contention [seconds] [sources playing] [hrtf 0|1]
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

static double now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void summary(const char *what, std::vector<double> &us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[(size_t)(q * (double)(us.size() - 1))]; };
    printf("  %-34s median %7.2f  p99 %7.2f  p99.9 %7.2f  max %8.2f us  (n=%zu)\n", what, at(0.5),
           at(0.99), at(0.999), us.back(), us.size());
}

static std::atomic<bool> rendering;

// Renders a cycle every 256/48000 s until stop, timing each call.
static void render_loop(ALCdevice *device, double seconds, std::vector<double> *times, bool *rt)
{
    sched_param param = {};
    param.sched_priority = 20;
    *rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    auto render = (LPALCRENDERSAMPLESSOFT)alcGetProcAddress(device, "alcRenderSamplesSOFT");
    static float buffer[256 * 2];
    const double cycle_us = 256 * 1e6 / 48000;
    double next = now_us(), end = next + seconds * 1e6;
    while (next < end) {
        double start = now_us();
        rendering.store(true);
        render(device, buffer, 256);
        rendering.store(false);
        times->push_back(now_us() - start);
        next += cycle_us;
        timespec wake = {(time_t)(next / 1e6), (long)(fmod(next, 1e6) * 1e3)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
}

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    int playing = argc > 2 ? atoi(argv[2]) : 8;
    bool hrtf = argc > 3 && atoi(argv[3]);
    auto open_loopback =
        (LPALCLOOPBACKOPENDEVICESOFT)alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT");
    ALCdevice *device = open_loopback ? open_loopback(nullptr) : nullptr;
    const ALCint attributes[] = {ALC_FREQUENCY, 48000, ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_HRTF_SOFT,
                                 hrtf ? ALC_TRUE : ALC_FALSE, 0};
    ALCcontext *context = device ? alcCreateContext(device, attributes) : nullptr;
    if (!context || !alcMakeContextCurrent(context)) {
        fprintf(stderr, "cq_loopback_contention: no loopback device and context\n");
        return 1;
    }
    // A 100 ms click, as a key's clip: 4800 frames of a decaying tone.
    std::vector<short> samples(4800);
    for (size_t i = 0; i < samples.size(); i++)
        samples[i] = (short)(12000 * sin(i * 0.13) * exp(-(double)i / 1200));
    ALuint buffer, sources[32];
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, samples.data(), (ALsizei)(samples.size() * 2), 48000);
    alGenSources(32, sources);
    for (ALuint source : sources) {
        alSourcei(source, AL_BUFFER, (ALint)buffer);
        alSource3f(source, AL_POSITION, 0.5f, 0, -1);
    }
    if (alGetError() != AL_NO_ERROR) {
        fprintf(stderr, "cq_loopback_contention: OpenAL refused the sources\n");
        return 1;
    }
    printf("loopback, 256 frames a cycle at 48 kHz, HRTF %s, %d sources kept playing, %.0f s each\n",
           hrtf ? "on" : "off", playing, seconds);

    // The same mix in both rounds: the sources loop, and the player only
    // restarts them.
    for (int i = 0; i < std::min(playing, 32); i++) {
        alSourcei(sources[i], AL_LOOPING, AL_TRUE);
        alSourcePlay(sources[i]);
    }
    std::vector<double> alone, beside, plays, plays_in_render;
    bool rt = false;
    render_loop(device, seconds, &alone, &rt);
    printf("  render thread %s\n", rt ? "SCHED_FIFO 20" : "not real-time (no permission)");

    std::atomic<bool> stop{false};
    std::thread player([&] {
        int next = 0;
        while (!stop.load()) {
            bool during = rendering.load();
            double start = now_us();
            alSourcePlay(sources[next]);
            double took = now_us() - start;
            (during ? plays_in_render : plays).push_back(took);
            next = (next + 1) % std::max(1, std::min(playing, 32));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    render_loop(device, seconds, &beside, &rt);
    stop.store(true);
    player.join();

    summary("render, alone", alone);
    summary("render, beside alSourcePlay", beside);
    summary("alSourcePlay, between renders", plays);
    summary("alSourcePlay, begun during a render", plays_in_render);
    size_t total = plays.size() + plays_in_render.size();
    printf("  plays begun during a render: %zu of %zu (%.2f %%)\n", plays_in_render.size(), total,
           total ? 100.0 * (double)plays_in_render.size() / (double)total : 0.0);

    alDeleteSources(32, sources);
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    return 0;
}
