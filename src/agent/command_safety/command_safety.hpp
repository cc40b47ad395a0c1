#pragma once
// Command safety: whether a shell line the model wants to run is dangerous, whether it can be
// judged at all, and whether it matches one of the user's allowed-command patterns. Pure text
// functions: no state, no settings (callers hand the patterns in). The parts: the two readings of
// a line (command_lexer.hpp), the rules of the command words (command_rules.cpp), the shapes that
// exhaust the machine (command_exhaust.hpp) and the allow-list (command_allow_list.cpp); on top of
// them, whether a run_command call runs unasked (command_approval.hpp).
//
// The base table: the fork bomb `:(){ :|:& };:` (a line whose text with every white space
// character removed and ASCII letters lower-cased holds `:(){:|:&};:`, whatever quotes it stands
// in); halt, reboot, shutdown, poweroff; mkfs*, fdisk,
// parted; `diskutil erasedisk|erasevolume`; `dd of=/dev/…`; `format c:`; `rd`/`rmdir c:\`;
// `del`/`erase` of a c:\ wildcard; `rm` with recursive and forced removal of /, ~ or $HOME (and
// their `/*`), sudo or doas before any of them, and scripts of sh/bash/…/cmd/powershell down to
// two nested shells. A line whose only effect stays inside the working folder is harmless, as
// `rm -rf build` is.
//
// Each class beyond that table closes one way around it:
// - a wrapper or a path before the command word. The word is judged by its basename, lower-cased,
//   after assignments, reserved words, a function's name and the wrappers (the rows of
//   kCommandRules in command_rules.cpp that say where the command they run starts, their options
//   skipped; sudo and doas among them, not just alone); a line is read both
//   as /bin/sh reads it (quotes, backslashes, `$'…'`; `;` `&` `&&` `||` `|` `(` `)` and new lines
//   between commands; redirections apart) and split on the separators regardless of quotes, the
//   stricter verdict holding, so neither quoting nor a separator inside quotes hides a command.
//   The same rows' effect by another command: shred, truncate, `chmod`/`chown`/`chgrp -R`, `git
//   clean` run elsewhere, and `find -delete` or a removal `find -exec` runs are judged as `rm -rf`
//   of their targets; sfdisk, gdisk, sgdisk, cfdisk as fdisk; wipefs, blkdiscard, mkswap and a
//   redirection onto a block device as `dd of=/dev/…`; `systemctl poweroff|reboot|halt|kexec`,
//   `init 0|6` as reboot. A target is judged by the worst place it can reach: a parameter can be
//   anything, a glob every entry of its folder, braces each alternative, `~user` a home folder,
//   a top-level system folder as the root, and a relative path one that climbs with ".." or
//   follows a `cd` out of the working folder (a path before the target, in effect).
// - a nested shell. Scripts handed to a shell (sh/bash/… -c, also after `--`, and the shells
//   ash, mksh, yash, rbash, hush), eval, trap handlers, `sudo -s`, `su`/`runuser`/`flock`/
//   `script -c`, `env -S`, watch, and the lines inside command
//   substitutions are judged as lines of their own down to two levels; deeper ones, a shell or
//   `source` reading its script from a stream, and pwsh's encoded commands cannot be judged.
// - an option that makes a command run another program: the command of `find -exec`, `-execdir`,
//   `-ok` is judged as a command of its own, `{}` standing for each starting point; interpreters
//   given inline code (python -c, perl -e, node -e, ruby -e, php -r, lua -e, awk with system,
//   pipes or getline) cannot be judged; `git -c core.*|alias.*`, `--config-env`, `--upload-pack`,
//   `--receive-pack`, `--exec` and `rg --pre` are dangerous.
// - a line that exhausts the machine, found in the words as the shell reads them: a function that
//   calls itself and spawns (`f(){ f|f& }; f` under any name), an endless loop (`while true`,
//   `while :`, `until false`, `for ((;;))`) that leaves programs in the background, `xargs -P 0`,
//   `make -j` without a number and `ninja -j 0`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

enum class CommandVerdict : std::uint8_t {
  Harmless,
  // Nothing dangerous is visible, but what runs cannot be seen from the text: command
  // substitution ($(…), backticks, <(…)), a command word made by expansion or globbing, a shell
  // reading its script from standard input, or scripts nested deeper than can be followed. Such
  // a line is asked per call like a dangerous one.
  NeedsApproval,
  Dangerous,
};

CommandVerdict judge_command(std::string_view line);

// True when the line, or a script nested in it (down to two shells below depth 0), is dangerous.
// Outside callers pass depth 0.
bool is_dangerous_command(std::string_view line, std::uint8_t depth = 0);

// The line must be approved call by call, whatever the mode, allow-list or grant: it is
// dangerous or cannot be judged (judge_command is not Harmless).
bool command_needs_approval(std::string_view line);

// The simple commands of a line, split on `&&`, `||`, `|`, `;` and new lines regardless of
// quotes; each trimmed with inner white space runs made one space; empty ones dropped.
std::vector<std::string> split_command_segments(std::string_view line);
// The white-space separated words of one segment, each with leading and trailing double quotes,
// then single quotes, removed and ASCII letters lower-cased; empty words dropped.
std::vector<std::string> split_command_words(std::string_view segment);

// Whether an allow-list pattern covers the line. A match spares no call its approval; the
// settings preview lists the matching patterns. Only a line of exactly one segment (as
// split_command_segments cuts it) can match. A pattern holding `*` or `?` is a wildcard over the
// whole line as given (case-sensitive; `?` one character, `*` any run); another is a plain prefix
// that must be followed by the end, white space, `&`, `|` or `;`.
bool command_matches_pattern(std::string_view line, std::string_view pattern);

// The first pattern at or after `cursor` that matches the line; `cursor` is left just after it
// (at the end when none matched). Calling it again collects every match in list order.
std::optional<std::string> find_matching_allowed_command(std::span<const std::string> patterns, std::size_t& cursor,
                                                         std::string_view line);

}  // namespace agent
