// The backends' cache of error texts: each text is made once per code and
// kept until the process ends, so callers may hold the pointer. Internal to
// the platform layer.
#pragma once

// The cached text for code, made by make (a malloc'ed "{code} text", or
// null) the first time; "Unknown error" when none can be made.
const char* cached_error_text(int code, char* (*make)(int code));
