#pragma once
// Modules the program loads at run time from its own folder: the desktop window's
// (zelvik-desktop.so), the built-in OCR engine's (zelvik-ocr.so, at the first image read) and, in
// a test run only, the test suite's (zelvik-test.so beside it, and zelvik-desktop-test.so for the
// desktop shell). The test modules are built with the tests and the benchmarks; the program and
// the other modules hold none of their code.

#include <string_view>

#include "core/error.hpp"

namespace core {

// The entry `entry` of the module `file` in the program's own folder (never a path the
// environment names), with every symbol the module needs bound at once: a module that does not
// fit this program fails here, not later in the middle of a window or a command. The module
// stays loaded for the life of the process. `what` names it in the errors ("桌面模块").
core::Result<void*> load_own_module(std::string_view file, const char* entry, std::string_view what);

}  // namespace core
