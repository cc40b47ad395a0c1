#pragma once
// What html_to_text parses, for its tests: the page without the attributes the text walk cannot
// tell, and the text of one parse of the page as it is, which html_to_text always equals. Not for
// other modules.

#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The page with start tags' attributes left out where they cannot change the tree gumbo builds;
// nothing when no tag loses any.
std::optional<std::string> without_attributes(std::string_view html);
// html_to_text's text from one parse of the whole page, attributes and all.
std::string html_to_text_reference(std::string_view html);

}  // namespace agent
