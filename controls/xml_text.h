// Readers for the small XML-like texts that device commands carry, where a
// full parse is not worth it (a few attributes or one element of a command).
#pragma once

#include <string>

namespace qelm::xmltext {

// The value of attribute `name`: name at a word start, optional blanks, '=',
// optional blanks, a quoted value. Empty when absent or unterminated.
std::string AttrOf(const std::string& text, const std::string& name);

// The content of the first <tag>...</tag>, or empty.
std::string ElementOf(const std::string& text, const std::string& tag);

} // namespace qelm::xmltext
