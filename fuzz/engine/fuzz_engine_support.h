// Shared pieces of the engine's fuzz harnesses: a private scratch folder on a memory file
// system where there is one, and whole-file writes.
#pragma once

#include <string>

namespace enginefuzz {

// A fresh folder for this process, removed at exit; on /dev/shm when it exists so that the
// resume database and the logs cost no disk writes.
std::string scratch_dir(const char* name);

// Replaces the file's content; false on any error.
bool write_file(const std::string& path, const void* data, size_t size);

}  // namespace enginefuzz
