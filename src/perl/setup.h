// Publishing the configuration snapshot (the caller has entered the
// thread's interpreter).
#pragma once

struct config;

void setup_snapshot(config* cfg);
