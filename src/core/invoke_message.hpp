#pragma once
// A transport's call message read strictly: an object of "cmd" (text) and, optionally, "args".
// A key given twice or a key of another name is refused, so a message never runs a command
// other than the one it seems to name. The texts begin with "请求无效: ".

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace core {

struct InvokeMessage {
  std::string cmd;
  Json args;  // null when absent
};

Result<InvokeMessage> read_invoke_message(Json message);

}  // namespace core
