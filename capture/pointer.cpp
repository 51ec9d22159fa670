#include "capture/pointer.h"

#include <linux/input-event-codes.h>

int pointer_x_button(unsigned code)
{
    // Buttons 4 to 7 are the wheels', so side and extra follow them.
    constexpr int X_BUTTONS[] = {1, 3, 2, 8, 9, 10, 11, 12}; // BTN_LEFT .. BTN_TASK
    static_assert(BTN_RIGHT == BTN_LEFT + 1 && BTN_MIDDLE == BTN_LEFT + 2 &&
                  BTN_SIDE == BTN_LEFT + 3 && BTN_EXTRA == BTN_LEFT + 4 && BTN_TASK == BTN_LEFT + 7);
    if (code < BTN_LEFT || code > BTN_TASK)
        return 0;
    return X_BUTTONS[code - BTN_LEFT];
}

constexpr int STEPS_PER_NOTCH = 120;

int wheel_notches(WheelAxis *axis, double steps)
{
    int step = (int)steps;
    // A turn the other way starts a new notch rather than paying back the
    // remainder of the last one.
    if ((step > 0 && axis->sum < 0) || (step < 0 && axis->sum > 0))
        axis->sum = 0;
    axis->sum += step;
    int notches = axis->sum / STEPS_PER_NOTCH;
    axis->sum -= notches * STEPS_PER_NOTCH;
    return notches;
}

int wheel_x_button(bool horizontal, int direction)
{
    if (horizontal)
        return direction < 0 ? 6 : 7;
    return direction < 0 ? 4 : 5;
}
