#pragma once
// Decorations worn by cats, and farm products fed to them.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"

namespace purrnest {

// The ids of an equipped_decorations text; anything but a JSON array of texts reads as empty.
std::vector<std::string> parse_decorations(std::string_view text);
std::string decorations_json(const std::vector<std::string>& ids);

core::Result<purrnest_store::PurrnestCat> equip_decoration(const EquipDecorationInput& input);
core::Result<purrnest_store::PurrnestCat> unequip_decoration(const EquipDecorationInput& input);
// Refuses dead cats: a dead cat is fed nothing.
core::Result<purrnest_store::PurrnestCat> farm_use_product(const FarmUseProductInput& input);

}  // namespace purrnest
