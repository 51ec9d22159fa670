// The keys and mouse room: which events sound. Its rows are all plain ones
// of the settings table.
#include "tray/window_rooms.h"

void keys_room_build(GtkGrid *grid, int *row)
{
    heading(grid, (*row)++, "Keys and mouse");
    controls_place(grid, row, ROOM_KEYS_AND_MOUSE, nullptr);
}
