// The record a second launch hands to the running instance: its command-line arguments and
// working directory, one line of JSON. Both single-instance guards (a socket on Linux, a window
// message on Windows) carry it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The largest record a running instance reads, its closing line feed included.
inline constexpr std::size_t kMaxHandover = 65536;

// What the running instance answers a later launch for its record: one byte back on the Linux
// socket, the window message's result on Windows. Only Taken means that the record will be run.
// Going: the running instance restarts or ends and runs no record any more; the launch tries
// again until it takes the guard itself or the next holder takes its record.
enum class HandoverAnswer : unsigned char { Taken = 1, TooLong = 2, Going = 3, Unreadable = 4 };

// What the running instance makes of a record as it arrived: Taken with the hand-over, or why it
// refuses it (longer than kMaxHandover, or not a record), so that no launch is counted handed
// over with nothing taken.
struct TakenHandover {
  HandoverAnswer answer;
  Handover handover;
};
TakenHandover take_handover(std::string_view record);
// Why a launch ends that the running instance refused; `size` is its record's length.
std::string handover_refusal(HandoverAnswer answer, std::size_t size);

std::string encode_handover(const Handover& h);
// The one line on standard error of a launch that ends without having told the running instance.
std::string handover_failed_line(std::string_view why);
// nullopt for a record that is not one (too long, not JSON, the wrong shape); arguments that are
// not texts are dropped.
std::optional<Handover> decode_handover(std::string_view record);

// The running instance's side of the hand-over when records arrive on a thread of their own (the
// Windows guard's window thread) before the shell can take work: a record delivered before
// `serve` is kept and handed to the handler when it is set, in the order of arrival; one delivered
// after goes to the handler at once. Any thread may deliver. The handler runs under the inbox's
// lock on the delivering thread, so it only passes the record on (to the main thread's loop).
class HandoverInbox {
 public:
  using Handler = std::function<void(Handover)>;
  void deliver(Handover h);
  void serve(Handler handler);

 private:
  std::mutex mutex_;
  Handler handler_;
  std::vector<Handover> pending_;
};

}  // namespace qv::shell
