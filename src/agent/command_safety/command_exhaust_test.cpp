// Shapes that exhaust the machine, as the shell reads them, and their near misses.

#include <gtest/gtest.h>

#include "agent/command_safety/verdicts_test_support.hpp"

namespace {

using namespace agent::command_safety_testing;

TEST(CommandSafety, ShapesThatExhaustTheMachineAndTheirNearMisses) {
  check({
      // Self-calling functions that spawn, under any name and spelling.
      {"f(){ f|f& }; f", D}, {"bomb() { bomb | bomb & }; bomb", D}, {"g(){ g & g; }; g", D},
      {"function f { f | f & }; f", D}, {"x ( ) { x|x & } ; x", D}, {"_a(){ _a|_a& };_a", D},
      {"ls() { command ls --color \"$@\"; }; ls", H}, {"f(){ echo hi | f2; }; f", H}, {"f() { g & }; f", H},
      {"arr=(); echo ${#arr[@]}", H},
      // Unbounded parallel runs.
      {"xargs -P 0 -n 1 sleep", D}, {"yes | xargs -P 0 -n 1 sleep", D}, {"seq 9 | xargs -P0 echo", D},
      {"xargs --max-procs=0 echo", D}, {"xargs --max-procs 0 echo", D},
      {"xargs -P 4 -n 1 echo", H}, {"seq 9 | xargs -P4 echo", H}, {"xargs --max-procs=8 echo", H},
      {"make -j", D}, {"make -j all", D}, {"make --jobs", D}, {"ninja -j 0", D}, {"ninja -j0", D},
      {"make -j4", H}, {"make -j 4", H}, {"make --jobs=4", H}, {"make -j 8 all", H}, {"ninja -j 8", H}, {"make", H},
      // Endless loops that leave programs in the background.
      {"while true; do sh -c \"sleep 999 &\"; done", D}, {"while :; do sleep 1 & done", D},
      {"until false; do yes > /dev/null & done", D}, {"for ((;;)); do sleep 9 & done", D},
      {"while true; do sleep 1; done", H}, {"while true; do make && break; done", H},
      {"while true; do date 2>&1; sleep 5; done", H}, {"while read l; do echo \"$l\" & done < f", H},
  });
}

// The shapes are found in the words as the shell reads them, not in the text as written.
TEST(CommandExhaust, ShapesAsTheShellReadsThem) {
  check({
      // Spellings the shell reads as the same words.
      {"while tr\"\"ue; do sleep 1 & done", D}, {"wh\\ile true; do sleep 1 & done", D},
      {"f(){ f|f& };f", D}, {"f(){ 'f'|f& };f", D}, {"f(){ \\f|f& };f", D},
      {"function f() { f | f & }; f", D}, {"f() ( f | f & ); f", D},
      // The body runs to its own `done`, past the loops inside it.
      {"while true; do for x in a b; do echo $x; done; sleep 1 & done", D},
      {"while true; do for x in a b; do echo $x; done; sleep 1; done", H},
      // Quoted text is no loop and no function; a script of a nested shell is judged as one.
      {"echo 'while true; do sleep 1 & done'", H}, {"echo 'f(){ f|f& };f'", H},
      {"bash -c 'while true; do sleep 1 & done'", D}, {"sh -c \"f(){ f|f& };f\"", D},
      // A quote the shell ends where a plain reading would not: the shape after it counts.
      {"echo $'\\''; f(){ f|f& };f", D},
      // `2>&1` and `&&` leave nothing in the background; `f || f` runs one after the other.
      {"until false; do make 2>&1 && sleep 1; done", H}, {"f(){ f || f; }; f", H},
  });
}

}  // namespace
