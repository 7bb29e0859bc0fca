/*
 * Writes and reads the one-line JSON record that passes a launch's arguments from one process to
 * another, and judges a record on arrival. `take_handover` checks the length, then lets
 * `decode_handover` parse. The inbox then bridges the time until a handler is there to act on
 * records.
 */
#include "handover.h"

#include "qv/json.h"

namespace qv::shell {

// JSON escapes line feeds inside strings, so the one added here is the record's only raw one and
// marks its end.
std::string encode_handover(const Handover& h) {
  return dump_json(Json{{"args", h.args}, {"cwd", h.cwd}}) + "\n";
}

std::string handover_failed_line(std::string_view why) {
  return "qorva-desktop: another instance runs, but the hand-over to it failed: " + std::string(why) + "\n";
}

std::optional<Handover> decode_handover(std::string_view record) {
  // Without a line feed, `find` gives npos and the whole record is kept.
  record = record.substr(0, record.find('\n'));
  if (record.size() > kMaxHandover) return std::nullopt;
  auto json = parse_json(std::string(record));
  if (!json || !json->is_object()) return std::nullopt;
  Handover h;
  if (auto it = json->find("args"); it != json->end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) h.args.push_back(a.get<std::string>());
  h.cwd = json_string(*json, "cwd").value_or("");
  return h;
}

TakenHandover take_handover(std::string_view record) {
  // Measured with the line feed: 65536 bytes pass, 65537 are TooLong.
  if (record.size() > kMaxHandover) return {HandoverAnswer::TooLong, {}};
  auto h = decode_handover(record);
  if (!h) return {HandoverAnswer::Unreadable, {}};
  return {HandoverAnswer::Taken, std::move(*h)};
}

std::string handover_refusal(HandoverAnswer answer, std::size_t size) {
  switch (answer) {
    case HandoverAnswer::Taken:
    // Going is no refusal, so it has no text.
    case HandoverAnswer::Going:
      break;
    case HandoverAnswer::TooLong:
      return "the running instance refused the record: " + std::to_string(size) + " bytes, longer than the " +
             std::to_string(kMaxHandover) + " it takes";
    case HandoverAnswer::Unreadable:
      return "the running instance refused the record: it could not read it";
  }
  return {};
}

void HandoverInbox::deliver(Handover h) {
  std::lock_guard lock(mutex_);
  if (handler_)
    handler_(std::move(h));
  else
    pending_.push_back(std::move(h));
}

void HandoverInbox::serve(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  // Clearing the handler keeps waiting records, and later ones queue again.
  if (!handler_) return;
  for (auto& h : pending_) handler_(std::move(h));
  pending_.clear();
}

}  // namespace qv::shell
