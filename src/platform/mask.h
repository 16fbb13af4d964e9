// Shell-style mask matching used for every file and message mask.
#pragma once

bool mask_match(const char* mask, const char* name, bool ignore_case);
