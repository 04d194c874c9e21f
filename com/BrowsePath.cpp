/*
 * Splits an item id into folder names by walking the text once with an index. Each pass skips
 * leading blanks, reads one quoted or unquoted element, then steps over a single separator.
 */
#include "com/BrowsePath.h"

namespace vela::com {

namespace {

bool Separator(char c) { return c == '.' || c == '/' || c == ','; }
bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::vector<std::string> SplitBrowsePath(std::string_view text) {
    std::vector<std::string> elements;
    if (text.empty()) return elements;
    size_t i = 0;
    while (true) {
        while (i < text.size() && Blank(text[i])) ++i;
        std::string element;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    // Inside quotes a doubled quote adds one quote, so "a""b" gives a"b.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        element += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                element += text[i++];
            }
            while (i < text.size() && !Separator(text[i])) ++i;  // nothing belongs after the quotes
        } else {
            while (i < text.size() && !Separator(text[i])) element += text[i++];
            while (!element.empty() && Blank(element.back())) element.pop_back();
        }
        elements.push_back(std::move(element));
        if (i >= text.size()) break;
        ++i;  // the separator; one at the very end still gives an empty last element
    }
    return elements;
}

}  // namespace vela::com
