// The screen-buffer arithmetic of the tray thread's keys, for the
// platform checks.
#pragma once
#include <winsock2.h>
#include <windows.h>

// Shift with an arrow key: the buffer 10 columns narrower or wider, or 10
// lines shorter or longer. true when *size was changed.
bool console_resized(COORD* size, WORD key, DWORD control_state);
