// Ids that name a local file or folder (recording, meeting, dictation).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

constexpr std::size_t ID_MAX = 128;

// Letters, digits, '.', '_' and '-', no leading dot, 1 to 128 bytes: such an
// id can be neither "." nor ".." nor a hidden name, and holds no '/'.
bool is_valid_id(std::string_view id);

}  // namespace base
