/*
 * Keeps a table of the input devices now present and matches them by name against two saved lists:
 * devices that are off, and keyboards with a clip set of their own. Devices arrive and leave
 * through the back end's two calls, while the setters replace a list whole. Either way the outcome
 * is written into the device's entry, so that device_sound, asked at each play, compares no device
 * names. The state here is shared between threads under engine_lock, which is released before the
 * watcher is called.
 */
#include "engine/devices.h"

#include "engine/audio.h"
#include "engine/control.h"
#include "frame/catalogue.h"
#include "frame/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

constexpr int SET_NAME_SIZE = 256;

// Its index in the table is the number handed out for plays. An entry that is not present keeps
// its old contents, so check present before reading the rest.
struct DeviceRead {
    InputDeviceSeen seen;
    bool present;
    bool off;
    const char *dir; // its own set, or null for the set in use
};
struct DeviceSet {
    char device[INPUT_DEVICE_NAME_SIZE];
    char set[SET_NAME_SIZE];
    const char *dir; // never freed: plays may still point into an older one
};

static struct Devices {
    DeviceRead read[INPUT_DEVICE_LIMIT]; // by number
    char off[DEVICE_CHOICE_LIMIT][INPUT_DEVICE_NAME_SIZE];
    int off_count;
    DeviceSet sets[DEVICE_CHOICE_LIMIT];
    int set_count;
    void (*changed)();
} Devices;

// The caller holds engine_lock: a device's choices, from its name.
static void take_choices(DeviceRead *device)
{
    device->off = false;
    device->dir = nullptr;
    for (int i = 0; i < Devices.off_count; i++)
        if (strcmp(Devices.off[i], device->seen.name) == 0)
            device->off = true;
    // No break here: when two pairs name the same keyboard, the later one decides, even if its dir
    // is null.
    for (int i = 0; i < Devices.set_count; i++)
        if (device->seen.keyboard && strcmp(Devices.sets[i].device, device->seen.name) == 0)
            device->dir = Devices.sets[i].dir;
}

static void take_choices_all()
{
    for (DeviceRead &device : Devices.read)
        if (device.present)
            take_choices(&device);
}

// The store that the set in dir plays from: one already given it, else a
// free one (made now), else none.
static ClipEntry *store_of(const char *dir)
{
    // Matched by pointer, not by text, so two pairs naming the same set take a store each. The
    // whole array is searched before a free store is claimed, or one set could end up holding two.
    for (SetStore &store : set_stores)
        if (store.dir == dir)
            return store.table;
    for (SetStore &store : set_stores) {
        if (store.dir)
            continue;
        // The table outlives its set: when the pairs change only dir is cleared, and the next set
        // to claim the store reuses the memory.
        if (!store.table)
            store.table = (ClipEntry *)calloc(2 * CODE_LIMIT, sizeof(ClipEntry));
        if (!store.table)
            return nullptr;
        store.dir = dir;
        return store.table;
    }
    return nullptr;
}

DeviceSound device_sound(int device, int code)
{
    DeviceSound sound = {false, Options.clip_dir, clip_table};
    if (device < 0 || device >= INPUT_DEVICE_LIMIT || !Devices.read[device].present)
        return sound;
    const DeviceRead &read = Devices.read[device];
    // Set before the mouse is told apart, so a device that is off silences its clicks too.
    sound.off = read.off;
    // The mouse's clicks are the set in use's, whichever device made them.
    if (read.dir && code != MOUSE_CODE && strcmp(read.dir, Options.clip_dir ? Options.clip_dir : "") != 0) {
        // With no store left, or no memory for one, the keyboard falls back to the set in use
        // rather than falling silent.
        if (ClipEntry *store = store_of(read.dir)) {
            sound.dir = read.dir;
            sound.store = store;
        }
    }
    return sound;
}

static void tell_changed()
{
    void (*changed)();
    {
        // Only the pointer is read under the lock, and the call comes after its release, so the
        // watcher may itself call functions that take engine_lock.
        std::lock_guard hold(engine_lock);
        changed = Devices.changed;
    }
    if (changed)
        changed();
}

int engine_input_device_added(const char *name, bool keyboard, bool pointer)
{
    int number = DEVICE_UNKNOWN;
    {
        std::lock_guard hold(engine_lock);
        // The lowest free number is taken, so numbers are reused: with 0, 1 and 2 present,
        // removing 1 gives the next device 1.
        for (int i = 0; i < INPUT_DEVICE_LIMIT && number < 0; i++)
            if (!Devices.read[i].present)
                number = i;
        if (number < 0)
            return DEVICE_UNKNOWN;
        DeviceRead &device = Devices.read[number];
        snprintf(device.seen.name, sizeof device.seen.name, "%s", name ? name : "");
        device.seen.keyboard = keyboard;
        device.seen.pointer = pointer;
        device.present = true;
        take_choices(&device);
    }
    tell_changed();
    return number;
}

void engine_input_device_removed(int device)
{
    // Also lets DEVICE_UNKNOWN through harmlessly, for a device that found no free entry.
    if (device < 0 || device >= INPUT_DEVICE_LIMIT)
        return;
    {
        std::lock_guard hold(engine_lock);
        Devices.read[device].present = false;
    }
    tell_changed();
}

int engine_input_devices(InputDeviceSeen *list, int room)
{
    std::lock_guard hold(engine_lock);
    int count = 0;
    for (const DeviceRead &device : Devices.read)
        if (device.present) {
            if (count < room)
                list[count] = device.seen;
            // Counts past room as well: with five devices and room for three, three are written
            // and 5 is returned, so the caller must bound its reading by room.
            count++;
        }
    return count;
}

void engine_watch_input_devices(void (*changed)())
{
    std::lock_guard hold(engine_lock);
    Devices.changed = changed;
}

void engine_set_devices_off(const char *const *names, int count)
{
    std::lock_guard hold(engine_lock);
    Devices.off_count = 0;
    // Cut to the same size as the names of devices read, so an overlong name still matches.
    for (int i = 0; i < count && Devices.off_count < DEVICE_CHOICE_LIMIT; i++)
        snprintf(Devices.off[Devices.off_count++], INPUT_DEVICE_NAME_SIZE, "%s", names[i]);
    take_choices_all();
}

int engine_get_devices_off(const char **names, int room)
{
    std::lock_guard hold(engine_lock);
    for (int i = 0; i < Devices.off_count && i < room; i++)
        names[i] = Devices.off[i];
    return Devices.off_count;
}

int engine_set_device_clip_sets(const char *const *devices, const char *const *sets, int count)
{
    // Gathered apart from the live list, so that a refused name returns -1 with the old pairs
    // still in force.
    DeviceSet taken[DEVICE_CHOICE_LIMIT];
    int taking = 0;
    // The paths found before the lock, so that no play waits for them.
    for (int i = 0; i < count && taking < DEVICE_CHOICE_LIMIT; i++) {
        char *dir = sets[i] && *sets[i] ? clip_set_path(sets[i]) : nullptr;
        if (!dir)
            return -1;
        // A set that is gone is kept by name, and the set in use plays.
        if (access(dir, R_OK | X_OK) != 0) {
            free(dir);
            dir = nullptr;
        }
        DeviceSet &pair = taken[taking++];
        snprintf(pair.device, sizeof pair.device, "%s", devices[i]);
        snprintf(pair.set, sizeof pair.set, "%s", sets[i]);
        pair.dir = dir;
    }
    std::lock_guard hold(engine_lock);
    clips_flush(); // the stores are given to the sets anew
    for (SetStore &store : set_stores)
        store.dir = nullptr;
    memcpy(Devices.sets, taken, sizeof(DeviceSet) * taking);
    Devices.set_count = taking;
    // Entries still hold the earlier dir pointers until this runs; without it, present keyboards
    // would go on playing their former sets.
    take_choices_all();
    return 0;
}

int engine_get_device_clip_sets(const char **devices, const char **sets, int room)
{
    std::lock_guard hold(engine_lock);
    for (int i = 0; i < Devices.set_count && i < room; i++) {
        devices[i] = Devices.sets[i].device;
        sets[i] = Devices.sets[i].set;
    }
    return Devices.set_count;
}
