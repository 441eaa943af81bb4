// The registry's console: the tables printed, the receiver thread's open line, the summaries
// of refused lines, and the images of times and end points.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "chat/seq_order.hpp"
#include "hub/client_maps-internal.hpp"
#include "hub/client_maps.hpp"
#include "reliable/pending_msgs.hpp"
#include "reliable/protected_ops.hpp"
#include "reliable/retransmission_handler.hpp"
#include "support/console.hpp"
#include "support/errors.hpp"
#include "support/thread_safety.hpp"
#include "transport/lower_layer.hpp"

namespace client_maps {

using namespace internal;

namespace internal {

// Pads with a single zero, so 7 gives "07" and 12 gives "12"; a longer number passes through
// uncut.
std::string Two_Digits(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

}  // namespace internal

namespace {

// A table's head: an empty line, the title, and an underline as long as the title.
std::string Title(std::string_view title) {
  return "\n" + std::string(title) + "\n" + std::string(title.size(), '=') + "\n";
}

}  // namespace

void Print_A_Map() {
  std::string text = Title("ACTIVE CLIENTS (joined or last spoke)");
  auto cursor = Active().First();
  // The loop below uses this same cursor, so for an empty map it runs zero times and "Empty" is
  // the only row.
  if (!cursor.Has_Element()) text += "Empty\n";
  for (; cursor.Has_Element(); cursor.Next()) {
    auto entry = cursor.Element();
    text += Safe_Text(entry.Key) + " (" + End_Point_Image(entry.Value.EP) +
            "): " + Time_Image(entry.Value.Last_Time) + "\n";
  }
  text += "\n";
  console::Put(text);
}

void Print_I_Map() {
  std::string text = Title("OLD CLIENTS (left)");
  auto cursor = Old().First();
  if (!cursor.Has_Element()) text += "Empty\n";
  for (; cursor.Has_Element(); cursor.Next()) {
    auto entry = cursor.Element();
    text += Safe_Text(entry.Key) + ": " + Time_Image(entry.Value.Leave_Time) + "\n";
  }
  text += "\n";
  console::Put(text);
}

// The text only collects in the registry's open line; nothing reaches the console until Put_Line
// completes it.
void Put(std::string_view text) {
  State().open_line.append(text);
}

// The open line is emptied before the console is called, so the next Put starts afresh: Put("a")
// and then Put_Line("b") write "ab".
void Put_Line(std::string_view text) {
  std::string line = std::exchange(State().open_line, std::string());
  line.append(text);
  console::Put_Line(line);
}

void End_Line() {
  if (!State().open_line.empty()) Put_Line();
}

namespace {

// The summary of a host's refused lines, if there were more than the one written; the slot is
// freed. The caller holds the monitor.
void Sum_Up(Refusal_Host& host) {
  if (host.More > 0) {
    std::string address;
    for (int shift = 24; shift >= 0; shift -= 8) {
      address += std::to_string((host.IP >> shift) & 0xffu) + (shift > 0 ? "." : "");
    }
    console::Put_Line("(" + std::to_string(host.More) + " more like this from " + address + ")");
  }
  host = Refusal_Host{};
}

}  // namespace

// The first refused line of a host is written and opens a period for it; further ones within that
// period are only counted, and Sum_Up reports the count. An end point without an IP has nothing to
// be counted under, so each of its lines is written.
void Put_Refused_Line(const End_Point_Type& from, std::string_view text) {
  Serialised serialised;
  const std::optional<uint32_t> ip = End_Point_IP(from);
  if (!ip) {
    Put_Line(text);
    return;
  }
  // Runs before the search, so that a host whose period is over gets its summary and starts again
  // with a written line. It takes the monitor a second time on this thread, so the monitor has to
  // be re-entrant.
  Sum_Up_Refusals();
  auto& hosts = State().refusals;
  for (Refusal_Host& host : hosts) {
    if (host.Used && host.IP == *ip) {
      // Within the second after its last line written (Sum_Up_Refusals freed it otherwise).
      ++host.More;
      // The pieces already Put belong to the line being swallowed; left here, they would become
      // the start of the next line written.
      State().open_line.clear();
      return;
    }
  }
  // A free slot, else the host followed longest, summed up now.
  Refusal_Host* slot = &*std::min_element(hosts.begin(), hosts.end(),
                                          [](const Refusal_Host& a, const Refusal_Host& b) {
                                            // Free slots order before used ones, and used ones by
                                            // age, so the minimum is a used slot only when none is
                                            // free.
                                            if (a.Used != b.Used) return !a.Used;
                                            return a.Since < b.Since;
                                          });
  if (slot->Used) Sum_Up(*slot);
  const auto now = std::chrono::steady_clock::now();
  *slot = Refusal_Host{true, *ip, now, 0};
  Put_Line(text);
  const auto due = now + Refusal_Summary_Period;
  // refusals_due is never later than the end of any followed host's period. A new host's period
  // ends last, so the time changes only when nothing earlier is pending.
  if (due < State().refusals_due) {
    State().refusals_due = due;
    Sum_Up_Refusals_By(due);
  }
}

// Sums up the hosts whose period is over and sets refusals_due to the earliest end among the rest.
// With a period of one second and hosts since 0.0 and 0.4, a call at 1.0 frees the first and sets
// 1.4.
void Sum_Up_Refusals() {
  Serialised serialised;
  const auto now = std::chrono::steady_clock::now();
  if (now < State().refusals_due) return;
  auto next = std::chrono::steady_clock::time_point::max();
  for (Refusal_Host& host : State().refusals) {
    if (!host.Used) continue;
    if (now - host.Since >= Refusal_Summary_Period) {
      Sum_Up(host);
    } else {
      next = std::min(next, host.Since + Refusal_Summary_Period);
    }
  }
  // With no host left this is the maximum time, so later calls return early until Put_Refused_Line
  // sets a nearer one.
  State().refusals_due = next;
  if (next != std::chrono::steady_clock::time_point::max()) Sum_Up_Refusals_By(next);
}

std::string Time_Image(Time_Type time) {
  static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                          time - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  if (milliseconds < 0) milliseconds = 0;  // to_time_t may round up; never show a negative
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_year counts from 1900, so 2024 is 124 and prints as "24".
  std::string image = Two_Digits(local.tm_mday) + "-" + Months[local.tm_mon % 12] + "-" +
                      Two_Digits(local.tm_year % 100) + " " + Two_Digits(local.tm_hour) + ":" +
                      Two_Digits(local.tm_min) + ":" + Two_Digits(local.tm_sec) + ".";
  std::string ms = std::to_string(milliseconds);
  // Pads to three digits: 7 becomes "007". The min keeps the unsigned subtraction from wrapping if
  // the text were longer than three.
  image += std::string(3 - std::min<size_t>(3, ms.size()), '0') + ms;
  return image;
}

// Null is answered before the transport is asked; an end point without internet values falls back
// on the transport's own image.
std::string End_Point_Image(const End_Point_Type& end_point) {
  if (!end_point) return "null";
  const auto values = lower_layer_udp::Inet_Of(end_point);
  if (!values) return lower_layer_udp::Image(end_point);
  return lower_layer_udp::Dotted_Image(*values);
}

std::optional<uint32_t> End_Point_IP(const End_Point_Type& end_point) {
  const auto values = lower_layer_udp::Inet_Of(end_point);
  if (!values) return std::nullopt;
  return values->IP;
}

}  // namespace client_maps
