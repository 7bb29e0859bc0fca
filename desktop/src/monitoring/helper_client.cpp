// The helper pipe client's exchange and outcome reading, and the elevated installation's steps;
// the connection, the program runs and the OS's names are the back ends'.
#include "helper_client.h"

#include <fmt/format.h>

#include "qv/base64.h"
#include "qv/unicode.h"
#include "qv/utf.h"

namespace qv::desktop {

namespace {

constexpr std::string_view kRefusedWithoutText = "helper request failed";

// Writes all of `bytes`, going on after a partial write; false once a write takes nothing.
bool write_all(HelperConnection& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = connection.write(bytes);
    if (n == 0 || n > bytes.size()) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Each read is decoded on its own; a character cut at a chunk's edge becomes U+FFFD per part.
std::string read_reply_text(HelperConnection& connection) {
  std::string text;
  char buffer[helper::kReadChunk];
  while (text.find('\n') == std::string::npos) {
    std::size_t n = connection.read(buffer, sizeof buffer);
    if (n == 0) break;
    text += utf32_to_utf8(utf8_to_utf32(std::string_view(buffer, n)));
  }
  return text;
}

}  // namespace

std::chrono::milliseconds helper_exchange_deadline(const helper::Request& request) {
  return request.get<helper::Request::InstallUpdate>() ? kHelperUpdateExchangeDeadline
                                                       : kHelperExchangeDeadline;
}

HelperReply helper_exchange(const HelperConnector& connect, const helper::Request& request,
                            std::optional<std::chrono::milliseconds> limit) {
  const HelperDeadline deadline =
      std::chrono::steady_clock::now() + limit.value_or(helper_exchange_deadline(request));
  std::string json = helper::encode_request(request);
  // The helper stops reading a request past this size and answers before the client has written
  // it all; a request that long is not sent at all, and is refused here with its reason (it is
  // no sign of a missing helper, so it must not lead to a fallback).
  if (json.size() + 1 > helper::kMaxRequestText)
    return helper::Response::failure(
        fmt::format("the request is too long for the helper ({} bytes; it reads at most {})",
                    json.size() + 1, helper::kMaxRequestText));
  std::unique_ptr<HelperConnection> connection = connect(deadline);
  if (!connection) return std::nullopt;
  if (!write_all(*connection, json) || !write_all(*connection, "\n")) return std::nullopt;
  std::string text = read_reply_text(*connection);
  connection.reset();
  auto line = helper::first_line(text);
  if (!line) return std::nullopt;
  std::string_view trimmed = trim_white_space(*line);
  if (trimmed.empty()) return std::nullopt;
  auto response = helper::parse_response(trimmed);
  if (!response) return std::nullopt;
  return std::move(response).value();
}

HelperReply helper_request(const helper::Request& request) {
  const HelperEndpoint endpoint = system_helper_endpoint();
  return helper_exchange([&](HelperDeadline deadline) { return connect_helper(endpoint, deadline); },
                         request);
}

HelperOutcome outcome_of(const HelperReply& reply) {
  if (!reply) return HelperOutcome::unavailable();
  if (reply->ok) return HelperOutcome::done();
  return HelperOutcome::refused(reply->error ? *reply->error : std::string(kRefusedWithoutText));
}

bool privileged_helper_status() {
  HelperReply reply = helper_request(kPingRequest);
  return reply && reply->ok;
}

HelperOutcome helper_kill(std::uint64_t pid) {
  return outcome_of(helper_request(helper::Request{helper::Request::Kill{pid}}));
}

HelperOutcome helper_install_update(std::string path, std::string signature) {
  helper::Request request{helper::Request::InstallUpdate{std::move(path), std::move(signature)}};
  return outcome_of(helper_request(request));
}

std::string path_text(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path text_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string powershell_single_quoted(std::string_view text) {
  // PowerShell ends a single-quoted string at ' and at each of the quotation marks U+2018 to
  // U+201B (UTF-8 E2 80 98 to E2 80 9B); each is doubled to stand for itself.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view mark = text.substr(i, 3);
      out.append(mark);
      out.append(mark);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string powershell_encoded_command(std::string_view script) {
  std::u16string wide = utf8_to_utf16(script);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return base64_encode(bytes);
}

ProgramCall powershell_run_elevated(std::string_view file, std::optional<std::string_view> argument) {
  std::string command = fmt::format("Start-Process -FilePath '{}'", powershell_single_quoted(file));
  if (argument) command += fmt::format(" -ArgumentList '{}'", powershell_single_quoted(*argument));
  // The elevated program's exit code is PowerShell's own, so a failed elevated step is a failure.
  // A declined prompt fails the Start-Process statement alone and PowerShell would run on with
  // $p empty and exit 0; -ErrorAction Stop makes it end in the catch, exit 1.
  command = "try { $p = " + command +
            " -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode } catch { exit 1 }";
  return {"powershell", {"-NoProfile", "-Command", std::move(command)}};
}

Status install_privileged_helper_with(const HelperInstallPorts& ports) {
  if (HelperReply reply = ports.request(kPingRequest); reply && reply->ok) return {};
  auto exe = ports.current_exe();
  if (!exe) return err(exe.error());
  std::size_t cut = exe->find_last_of(ports.separators);
  if (cut == std::string::npos) return err("no parent dir for current exe");
  std::string helper = exe->substr(0, cut + 1) + ports.helper_file_name;
  if (!ports.exists(helper)) return err("helper binary not found at " + helper);
  ProgramCall call = ports.elevated_install(helper);
  auto code = ports.run(call);
  if (!code) return err(fmt::format("{}: {}", call.program, code.error()));
  if (*code != 0) return err("elevation was cancelled or failed");
  return {};
}

Status install_privileged_helper() { return install_privileged_helper_with(system_helper_install_ports()); }

}  // namespace qv::desktop
