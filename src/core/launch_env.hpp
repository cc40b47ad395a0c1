#pragma once
// The secrets the program is started with, kept out of every child's reach.
//
// /proc/PID/environ shows the bytes of the environment a process was started with, whatever
// unsetenv does later, and a child running as the same user (or as root) can read it. So at start
// the program's own secret variables are read into memory and removed, and every variable whose
// name looks secret has its original bytes overwritten (the others keep a copy in the live
// environment, so a command the user approved still gets them). A restart hands the program's
// secrets to the new process through an inherited pipe, never through the environment.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace core {

// The program's own secret variables.
inline constexpr std::string_view kLaunchSecretNames[] = {
    "ZELVIK_MASTER_KEY",           "ZELVIK_FREE_API_SIGNING_KEY",   "ZELVIK_SERVE_TOKEN",
    "ZELVIK_LEGACY_CREDENTIAL_KEY", "ZELVIK_LEGACY_CREDENTIAL_NONCE",
};

// True for a name holding KEY, SECRET, TOKEN, PASSWORD, PASSWD or CREDENTIAL in any case.
bool is_secret_looking_name(std::string_view name);

// Called first in main, before any thread starts: takes the program's secrets out of the
// environment and wipes the start-up bytes of every secret-looking variable. Also marks the
// process not dumpable, so other processes of the user cannot read its memory.
void take_launch_secrets();

// A secret the program was started with (or, when take_launch_secrets never ran, as in tests,
// the variable as it stands). Empty values count as absent.
std::optional<std::string> launch_secret(std::string_view name);
// Replaces one (tests, and the restart hand-over).
void set_launch_secret(std::string_view name, std::string value);

// A pipe whose read end is inherited across exec and holds the program's secrets; its number
// goes to the new process as `--secrets-fd N`.
Result<UniqueFd> launch_secrets_pipe();
// Reads what launch_secrets_pipe wrote; the descriptor closes when done.
Status read_launch_secrets(UniqueFd fd);

}  // namespace core
