#include "qv/hosts_block.h"

#include <unordered_set>

#include "qv/unicode.h"
#include "qv/utf.h"

namespace qv {

const std::string_view kHostsBlockStart =
    "# >>> qorva-desktop block start (managed \xE2\x80\x94 do not edit) >>>";
const std::string_view kHostsBlockEnd = "# <<< qorva-desktop block end <<<";
const std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool is_hosts_block_start(std::string_view line) { return trim_white_space(line) == kHostsBlockStart; }
bool is_hosts_block_end(std::string_view line) { return trim_white_space(line) == kHostsBlockEnd; }

std::vector<std::string_view> split_hosts_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = lf;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = lf + 1;
  }
  return lines;
}

namespace {

void drop_prefix(std::string& s, std::string_view prefix) {
  if (s.compare(0, prefix.size(), prefix) == 0) s.erase(0, prefix.size());
}

void cut_at(std::string& s, char c) {
  std::size_t at = s.find(c);
  if (at != std::string::npos) s.resize(at);
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool has_white_space(std::string_view s, bool ascii) {
  if (ascii) return s.find_first_of(" \t\n\v\f\r") != std::string_view::npos;
  for (char32_t c : utf8_to_utf32(s))
    if (is_white_space(c)) return true;
  return false;
}

}  // namespace

std::string normalize_hosts_domain(std::string_view entry) {
  // Plain ASCII entries (nearly all) skip the Unicode tables: for them White_Space is the six
  // ASCII blanks and the full lower-case mapping is A-Z to a-z.
  const bool ascii = is_ascii(entry);
  auto trim = [ascii](std::string_view v) { return ascii ? trim_ascii(v) : trim_white_space(v); };
  std::string s = ascii ? ascii_lower(trim(entry)) : to_lower_full(trim(entry));
  drop_prefix(s, "https://");
  drop_prefix(s, "http://");
  drop_prefix(s, "www.");
  cut_at(s, '/');
  cut_at(s, '?');
  cut_at(s, ':');
  s = std::string(trim(s));
  if (s.empty() || has_white_space(s, ascii) || s.find('.') == std::string::npos) return {};
  return s;
}

std::vector<std::string> normalize_hosts_domain_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    std::string d = normalize_hosts_domain(e);
    if (d.empty() || !seen.insert(d).second) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::string compose_hosts_text(std::string_view old_text, const std::vector<std::string>& domains) {
  std::string out;
  std::size_t block_size = kHostsBlockStart.size() + kHostsBlockEnd.size() + 2;
  for (const auto& d : domains) block_size += 4 * d.size() + 52;
  out.reserve(old_text.size() + block_size + 1);
  if (old_text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    out.append(kUtf8Bom);
    old_text.remove_prefix(kUtf8Bom.size());
  }
  const std::size_t kept_from = out.size();
  bool inside = false, first = true;
  for (std::string_view line : split_hosts_lines(old_text)) {
    if (is_hosts_block_end(line)) {
      inside = false;
    } else if (is_hosts_block_start(line)) {
      inside = true;
    } else if (!inside) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
  }
  while (out.size() > kept_from && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  out.push_back('\n');
  if (domains.empty()) return out;
  out.append(kHostsBlockStart);
  out.push_back('\n');
  for (const auto& d : domains) {
    for (std::string_view addr : {"127.0.0.1 ", "::1 "}) {
      out.append(addr).append(d).push_back('\n');
      out.append(addr).append("www.").append(d).push_back('\n');
    }
  }
  out.append(kHostsBlockEnd);
  out.push_back('\n');
  return out;
}

}  // namespace qv
