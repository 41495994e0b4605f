// On-screen words: the names and terms in the text where the user writes,
// handed to the recogniser as context. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dictation::screen {

inline constexpr std::size_t MAX_WORDS = 40;

// At most 40 words, the most frequent first (ties in order of first sight).
std::vector<std::string> pick(const std::vector<std::string>& texts);

bool plausible(std::u32string_view w);
std::u32string bare(std::u32string_view token);
bool inner_capital(std::u32string_view w);

}  // namespace dictation::screen
