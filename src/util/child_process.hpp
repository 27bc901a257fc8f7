#pragma once
// Runs an external program to its end and collects its standard output.
#include <string>
#include <vector>

#include "util/error.hpp"

namespace upload {

// "[a b c]": a list of texts as the log prints it.
std::string ListText(const std::vector<std::string>& items);

// Resolves a program name. A name with a slash is used as it is; otherwise
// each PATH directory is tried in order (an empty entry is the current
// directory) and the first candidate that is not a directory and has an
// execute bit wins. Error: exec: "NAME": executable file not found in $PATH
Error LookPath(const std::string& name, std::string* path);

struct CmdResult {
  std::string output;  // everything the child wrote to standard output
  Error err;           // "exit status N", "signal: NAME", or a start failure
};

// Logs "Cmd [name args...]" at warning level, then runs name with args:
// standard input from /dev/null, standard output captured, standard error
// shared with this process, no other descriptors passed on. Blocks until the
// child has ended, so call it from a thread that may wait.
CmdResult Cmd(const std::string& name, const std::vector<std::string>& args);

}  // namespace upload
