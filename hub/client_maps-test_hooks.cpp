// The registry's test hooks, in the test builds only (the shipped programs do not link them).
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

// Gives tests copies of registry entries and puts the registry's state back to its starting
// values. The readers hold only the monitor, which is enough because the tables change under both
// it and the global lock.
std::optional<I_Value_Type> Get_Old(std::string_view nick) {
  Serialised serialised;
  I_Value_Type value;
  if (!Old().Get(nick, value)) return std::nullopt;
  return value;
}

std::vector<std::string> Active_Nicks() {
  Serialised serialised;
  std::vector<std::string> nicks;
  for (auto c = Active().First(); c.Has_Element(); c.Next()) nicks.push_back(c.Element().Key);
  return nicks;
}

// Reset_For_Testing clears the clock, so set it after a reset; an empty function brings back the
// system clock.
void Set_Clock_For_Testing(std::function<Time_Type()> clock) {
  State().clock = std::move(clock);
}

void Reset_For_Testing(int max_clients) {
  {
    Serialised serialised;
    Locked([&] {
      // Unlike Initialize, this checks no range: with capacity 0, Add_Client finds 0 >= 0, and
      // Expell_Oldest raises Full_Map.
      State().active = std::make_unique<A_Maps>(max_clients);
      State().old = std::make_unique<I_Maps>();
    });
    // Equal bounds empty the ring; its slots keep their old strings until overwritten.
    State().log_begin = 0;
    State().log_end = 0;
    State().relayed_up_to = 0;
    State().pump_deferred = false;
    for (Member& member : State().members) member.Clear();
    State().waiting.store(0);
    State().server_ep = End_Point_Type();
    State().clock = nullptr;
    State().open_line.clear();
    State().first_seq_n = 0;
    State().lines_relayed.store(0);
    State().copies_sent.store(0);
    State().clients_dropped.store(0);
    State().heard.fill(Heard{});
    State().silence_limit = std::chrono::seconds(60);
    // The zero time point keeps Drop_Silent's next look from counting as late.
    State().silence_looked = std::chrono::steady_clock::time_point{};
    State().refusals.fill(Refusal_Host{});
    State().refusals_due = std::chrono::steady_clock::time_point::max();
  }
  // Also cancels the drain thread's pending summary time, matching refusals_due above.
  Forget_Queued_Drops();
  Start_Drain_Thread();
}

}  // namespace client_maps
