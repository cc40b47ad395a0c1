/*
 * Declares the function that adds the OCR commands to a table.
 */
#pragma once

#include "core/commands.hpp"

namespace ocr {

void register_commands(core::CommandTable& t);

}  // namespace ocr
