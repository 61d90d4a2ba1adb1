// Editing one member of a JSON object in the text itself, so that every other byte of a user's file stays as the
// user wrote it. The JSON library keeps a number as a 64-bit integer or a double and writes it back from that: an
// integer beyond 64 bits, a decimal with more digits than a double holds, -0 or 1e-400 would come back as another
// number. Such a file is edited here instead of being read and written whole.
//
//     if (const auto number = support::number_changed_by_rewriting(text)) {
//         text = support::text_with_member(text, {"mcpServers", "mine"}, R"({"command": "/bin/x"})");
//     }
#pragma once

#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace support {

// The first number in the JSON text whose characters the JSON library would not write back as they are, or none.
// Any change counts, a mere change of spelling too (1e5 would come back as 100000.0, 1.50 as 1.5). The text must be
// valid JSON.
[[nodiscard]] std::optional<std::string> number_changed_by_rewriting(std::string_view text);

// The following take the text of one valid JSON object (as the strict reader accepts it) and a path of member keys,
// each naming a member of the object the one before it names (the last occurrence of a key given twice, the one
// that counts); every member the path passes through must be an object where it exists (fatal() otherwise).

// The text with the member at the path set to value_json: its value replaced where it exists, else the member
// added after the object's last member (objects of the path that are missing are added with it). Only those bytes
// change.
[[nodiscard]] std::string text_with_member(std::string_view text, const std::vector<std::string> & path,
                                           std::string_view value_json);

// The text without the member at the path (every occurrence of its key in that object) and one comma beside each;
// an object left empty becomes {}. The text as it is when there is no such member.
[[nodiscard]] std::string text_without_member(std::string_view text, const std::vector<std::string> & path);

}  // namespace support
