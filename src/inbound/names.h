// Names of received files in the inbound: how an announced (escaped) name
// becomes a file name that stays inside the inbound directory, and the
// unique-name bumping used when a file of that name is already there.
#pragma once
#include <string>

// The file name for an announced name: unescaped, unsafe characters
// (control bytes including NUL, slashes, backslashes, colons) wiped, and
// with apply_case the configured inboundcase applied. A name that would
// name a directory entry of its own ("", ".", "..", only dots) has its dots
// replaced by "_" ("" becomes "_"), so the result is always a plain name
// inside the directory it is joined to. A name of the partial-pair form
// gets a leading "_".
std::string inbound_file_name(const char* wire_name, bool apply_case, int inboundcase);

// dir and name joined by one separator (none added when dir ends in one).
std::string inbound_join(const char* dir, const char* name);

// The final path of a received file: dir joined with the file name, the
// name shortened (its stem first, keeping the last extension) to stay
// within PATH_MAX_CHARS characters and FILE_NAME_MAX for the name; "" when
// dir leaves no room for a name. *shortened, when given, tells whether the
// name had to be shortened.
std::string inbound_final_path(const char* dir, const char* wire_name, int inboundcase,
                               bool* shortened = nullptr);
// The same for a file name already made by inbound_file_name.
std::string inbound_fit_path(const char* dir, std::string name, bool* shortened = nullptr);

// One step of unique-name bumping at *pos of path: a digit 0-8 or a letter
// other than z/Z goes up by one, 9 becomes a; at z, Z or any other
// character the position moves one to the left (the caller tries the name
// again before bumping there). False when the name cannot be bumped
// further: the position would leave the file name part, or reaches a dot.
bool bump_name(std::string& path, size_t* pos);

// Where bumping starts: the last character, or for packets, ".?ic" files,
// arcmail bundles and ".req" files the last one before the extension.
// npos when the name part is too short for that.
size_t bump_start(const std::string& path);

// The path with "_" and the number n added to its file name, before the
// name's last extension ("x.z" becomes "x_1.z", "__" becomes "___1"), for
// when bumping has run out of names. The name is shortened to keep the
// path within PATH_MAX_CHARS characters and the name within FILE_NAME_MAX;
// "" when there is no room.
std::string numbered_name(const std::string& path, unsigned n);
