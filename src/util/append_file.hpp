#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace upload {

// Adds data at the end of path (created with mode when missing) in one
// write. A write that takes fewer bytes fails with "short write".
Error AppendFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace upload
