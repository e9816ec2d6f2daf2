// Pieces of start-up that are worth testing on their own.
#pragma once

#include <string>

class HostPlatform;

// The start-up sequence from the command line to the event loop; returns the exit status.
int velloraMain(int argc, char** argv, HostPlatform& platform);

// Standardises a command-line path: a leading "~" expanded to the home folder, empty and "."
// components and a trailing "/" removed, ".." resolved in an absolute path. A relative path stays
// relative.
std::string absPath(const char* argument);
// The user's home folder: $HOME, else the password database.
std::string homeDirectory();
// A new random UUID in canonical upper-case text form (36 characters).
std::string newUUIDString();
// True when /proc/<pid>/exe is the same file as this process's executable.
bool isSameExecutable(int pid);
