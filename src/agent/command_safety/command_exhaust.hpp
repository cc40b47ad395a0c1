#pragma once
// Shapes of a shell line that exhaust the machine, found in the tokens of the shell reading
// (agent/command_safety/command_lexer.hpp), so quotes, backslashes and spacing change nothing:
// - a function that calls itself and starts programs in the background or in pipes
//   (`f(){ f|f& }; f` under any name, `function f { … }`): each call doubles the processes;
// - an endless loop (`while true`, `while :`, `while [ 1 ]`, `while ((1))`, `until false`,
//   `for ((;;))`) whose body leaves programs running in the background: they pile up.
// A lone `&` inside a word of the body counts too: it is the script of a nested shell
// (`sh -c "sleep 9 &"`) as often as not. Unbounded parallel runs (`xargs -P 0`, `make -j`) are
// rules of their command words (command_rules.cpp).

#include "agent/command_safety/command_lexer.hpp"

namespace agent::command_text {

bool exhausts_the_machine(const Reading& shell);

}  // namespace agent::command_text
