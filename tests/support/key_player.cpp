#include "support/key_player.h"

#include "support/program.h"

#include <AL/al.h>
#include <AL/alc.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <unistd.h>

std::vector<float> fixture_clip(int code, int state)
{
    std::mt19937 random((unsigned)(code * 2 + state));
    std::uniform_real_distribution<float> noise(-1, 1);
    double hz = (800 + 90 * code) * (state ? 1 : 1.6);
    double decay = state ? 0.006 : 0.004, peak = state ? 0.4 : 0.25;
    std::vector<float> clip((size_t)(0.05 * KEY_PLAYER_RATE));
    for (size_t i = 0; i < clip.size(); i++) {
        double t = (double)i / KEY_PLAYER_RATE;
        clip[i] = (float)(peak * std::exp(-t / decay) *
                          (0.6 * std::sin(2 * M_PI * hz * t) + 0.4 * noise(random)));
    }
    return clip;
}

constexpr int PLAYER_SOURCES = 8;

static struct {
    ALCdevice *device;
    ALCcontext *context;
    ALuint noise_buffer, noise_source;
    ALuint sources[PLAYER_SOURCES];
    int next;
    ALuint held[64]; // the fixture's clips, freed with the device
    int held_count;
} Player;

static ALuint buffer_of(const std::vector<float> &samples)
{
    std::vector<short> pcm(samples.size());
    for (size_t i = 0; i < samples.size(); i++)
        pcm[i] = (short)std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    alBufferData(buffer, AL_FORMAT_MONO16, pcm.data(), (ALsizei)(pcm.size() * 2), KEY_PLAYER_RATE);
    return buffer;
}

bool key_player_open(double noise_db)
{
    Player.device = alcOpenDevice(nullptr);
    if (!Player.device)
        return false;
    Player.context = alcCreateContext(Player.device, nullptr);
    alcMakeContextCurrent(Player.context);
    alGenSources(PLAYER_SOURCES, Player.sources);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::vector<float> samples(KEY_PLAYER_RATE);
    for (float &s : samples)
        s = (float)(std::pow(10.0, noise_db / 20) * std::sqrt(3.0)) * noise(random);
    Player.noise_buffer = buffer_of(samples);
    alGenSources(1, &Player.noise_source);
    alSourcei(Player.noise_source, AL_BUFFER, (ALint)Player.noise_buffer);
    alSourcei(Player.noise_source, AL_LOOPING, AL_TRUE);
    if (!std::isinf(noise_db))
        alSourcePlay(Player.noise_source);
    return alGetError() == AL_NO_ERROR;
}

static void player_play(ALuint buffer)
{
    ALuint source = Player.sources[Player.next++ % PLAYER_SOURCES];
    alSourceStop(source);
    alSourcei(source, AL_BUFFER, (ALint)buffer);
    alSourcePlay(source);
}

struct Action {
    double at;
    int code, state;
    bool sound; // else the key event
};

static std::vector<Action> schedule(const std::vector<Stroke> &strokes)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<double> gap(0.12, 0.26), hold(0.07, 0.1),
        jitter(-KEY_PLAYER_JITTER_S, KEY_PLAYER_JITTER_S);
    std::vector<Action> actions;
    double at = 0.2, held = 0;
    for (const Stroke &stroke : strokes) {
        at += stroke.offset > 0 ? stroke.offset : gap(random) + held;
        held = stroke.offset > 0 ? 0 : hold(random);
        double release = at + (stroke.offset > 0 ? 0.09 : held);
        actions.push_back({at, stroke.code, 1, false});
        actions.push_back({release, stroke.code, 0, false});
        actions.push_back({at + KEY_PLAYER_DELAY_S + jitter(random), stroke.code, 1, true});
        actions.push_back({release + KEY_PLAYER_DELAY_S + jitter(random), stroke.code, 0, true});
    }
    std::stable_sort(actions.begin(), actions.end(),
                     [](const Action &a, const Action &b) { return a.at < b.at; });
    return actions;
}

void key_player_type(XServer &server, const std::vector<Stroke> &strokes, bool sound)
{
    key_player_type(
        [&](int code, bool press) {
            xserver_key(server, code + 8, press);
            xserver_sync(server);
        },
        strokes, sound);
}

void key_player_type(const std::function<void(int code, bool press)> &send,
                     const std::vector<Stroke> &strokes, bool sound)
{
    std::map<int, ALuint> buffers; // by code * 2 + state
    for (const Stroke &stroke : strokes)
        for (int state : {0, 1})
            if (sound && !buffers.count(stroke.code * 2 + state))
                buffers[stroke.code * 2 + state] = buffer_of(fixture_clip(stroke.code, state));
    std::vector<Action> actions = schedule(strokes);
    double start = monotonic_seconds();
    for (const Action &action : actions) {
        double wait = start + action.at - monotonic_seconds();
        if (wait > 0)
            usleep((useconds_t)(wait * 1e6));
        if (!action.sound) {
            send(action.code, action.state == 1);
        } else if (sound) {
            player_play(buffers.at(action.code * 2 + action.state));
        }
    }
    // A source may still play them: they are freed with the device.
    for (auto [key, buffer] : buffers) {
        if (Player.held_count < (int)(sizeof Player.held / sizeof Player.held[0]))
            Player.held[Player.held_count++] = buffer;
    }
}

double fixture_correlation(const std::vector<short> &recorded, const std::vector<float> &fixture)
{
    double fixture_energy = 0;
    for (float f : fixture)
        fixture_energy += (double)f * f;
    double best = 0;
    for (long lag = -KEY_PLAYER_RATE / 500; lag <= KEY_PLAYER_RATE / 100; lag++) {
        double product = 0, energy = 0;
        for (size_t i = 0; i < fixture.size(); i++) {
            long at = (long)i + lag;
            if (at < 0 || at >= (long)recorded.size())
                continue;
            product += recorded[(size_t)at] * (double)fixture[i];
            energy += (double)recorded[(size_t)at] * recorded[(size_t)at];
        }
        if (energy > 0)
            best = std::max(best, product / std::sqrt(energy * fixture_energy));
    }
    return best;
}

void key_player_close()
{
    if (!Player.context)
        return;
    alDeleteSources(PLAYER_SOURCES, Player.sources);
    alDeleteSources(1, &Player.noise_source);
    alDeleteBuffers(1, &Player.noise_buffer);
    alDeleteBuffers(Player.held_count, Player.held);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(Player.context);
    alcCloseDevice(Player.device);
    Player = {};
}
