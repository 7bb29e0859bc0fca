// The managed block of the system's hosts file: its markers, the normalisation of the domains
// that go into it, and the composition of a new file text around it. The helper writes the block
// with these rules; the desktop reads it back and, when the helper cannot be reached, writes it
// itself with the same rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// "# >>> qorva-desktop block start (managed — do not edit) >>>" (the dash is U+2014).
extern const std::string_view kHostsBlockStart;
// "# <<< qorva-desktop block end <<<"
extern const std::string_view kHostsBlockEnd;
// The UTF-8 byte-order mark a hosts file may begin with.
extern const std::string_view kUtf8Bom;

// Whether a line (without its line break) is the start or end marker: its text with Unicode
// White_Space removed from both ends equals the marker exactly.
bool is_hosts_block_start(std::string_view line);
bool is_hosts_block_end(std::string_view line);

// Splits a file text into lines at each line feed; a carriage return just before the line feed
// belongs to the break. A last line without a line feed is a line; an empty text has none.
std::vector<std::string_view> split_hosts_lines(std::string_view text);

// One entry as a bare lower-case domain, or the empty text when the entry is not usable
// (empty, holding white space, or without a dot once scheme, "www.", path, query and port
// are removed).
std::string normalize_hosts_domain(std::string_view entry);
// The usable entries, normalised, repeats dropped, first occurrence order kept.
std::vector<std::string> normalize_hosts_domain_list(const std::vector<std::string>& entries);

// The new file text for an already normalised list: every line outside managed blocks kept byte
// for byte, trailing line breaks removed, then the new block (none for an empty list) and one
// final line feed. A leading byte-order mark is kept in front and ignored when markers are read.
std::string compose_hosts_text(std::string_view old_text, const std::vector<std::string>& domains);

}  // namespace qv
