#pragma once
// The caches of the tasks each session keeps (task.cpp), which the list cache empties with its
// own. Not for other modules.

#include <string_view>

namespace session::detail {

void clear_task_runtime_cache();
void erase_task_runtime_cache(std::string_view id);
void clear_derived_task_cache();
void erase_derived_task_cache(std::string_view id);

}  // namespace session::detail
