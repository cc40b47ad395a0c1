#pragma once
// The desktop shell is built as a module of its own (zelvik-desktop.so beside the program), so the
// loopback mode never maps GTK, WebKitGTK or their libraries. The program loads it only to open
// its windows (or to answer --has-desktop). No GTK in this header: the program includes it.

namespace app {
class Shell;
}

namespace shell::desktop {

// The module's file name, in the program's own folder.
inline constexpr const char* kModuleFile = "zelvik-desktop.so";
// Its one entry: a new desktop shell for the process's arguments (the caller owns it).
inline constexpr const char* kModuleEntry = "zelvik_new_desktop_shell";
using ModuleEntry = app::Shell* (*)(int argc, char** argv);

}  // namespace shell::desktop
