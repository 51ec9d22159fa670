// The program's side of clatterquill-inputd, the input service: the events
// of the user's seat as messages, for a user outside the group "input".
#pragma once

#include <cstddef>
#include <cstdint>

// Connects to the service's socket and asks to be served; true once it
// accepted this program (said under -v). Else false, with why in a few
// words (it is not running, or what it answered).
bool service_connect(char *why, size_t size);
// The connection to poll; -1 when there is none.
int service_fd();
// After service_fd() was readable: takes its messages in and tells the back
// end what they say. False when the service went away; its devices are
// then gone too.
bool service_take();
// Lets go of the connection, what it held unread, and the devices it told.
void service_hang_up();
// What service_take does with the bytes it received: takes each whole
// message. False on bytes that are no message of the service's.
bool service_feed(const uint8_t *bytes, size_t length);
