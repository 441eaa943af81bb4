/*
 * Keeps a ring of recent admission times per host in a fixed table of slots; the caller asks
 * May_Admit first, then reports the admission to Note_Admission, which checks no limit itself.
 */
#include "hub/join_limit.hpp"

#include <algorithm>

#include "support/errors.hpp"

namespace join_limit {

Join_Limit::Join_Limit(int limit, Clock::duration span)
    : limit_(limit), span_(span), hosts_(Max_Hosts) {
  if (limit < Min_Limit || limit > Max_Limit) VOSTREL_RAISE(support::RANGE_ERROR);
}

const Join_Limit::Host* Join_Limit::Find(uint32_t host) const {
  for (const Host& slot : hosts_) {
    if (slot.Used && slot.IP == host) return &slot;
  }
  return nullptr;
}

Join_Limit::Host* Join_Limit::Find(uint32_t host) {
  for (Host& slot : hosts_) {
    if (slot.Used && slot.IP == host) return &slot;
  }
  return nullptr;
}

bool Join_Limit::May_Admit(uint32_t host, Clock::time_point now) const {
  const Host* slot = Find(host);
  // Returning early while the ring is not full also keeps the index below off an empty vector.
  if (slot == nullptr || slot->Times.size() < static_cast<size_t>(limit_)) return true;
  // The oldest of its last Limit admissions must have left the span.
  return now - slot->Times[slot->Next] >= span_;
}

void Join_Limit::Note_Admission(uint32_t host, Clock::time_point now) {
  Host* slot = Find(host);
  if (slot == nullptr) {
    // A free slot, else the host admitted longest ago.
    slot = &*std::min_element(hosts_.begin(), hosts_.end(), [](const Host& a, const Host& b) {
      // Free slots order before used ones, so no host is forgotten while one is free.
      if (a.Used != b.Used) return !a.Used;
      return a.Latest < b.Latest;
    });
    slot->Used = true;
    slot->IP = host;
    slot->Times.clear();
    slot->Next = 0;
  }
  if (slot->Times.size() < static_cast<size_t>(limit_)) {
    slot->Times.push_back(now);
  } else {
    slot->Times[slot->Next] = now;
    // With limit 5, span 10 s and admissions at 0, 1, 2, 3 and 4 s, one at 10 s replaces the 0;
    // Next then points at the 1, so another must wait until 11 s.
    slot->Next = (slot->Next + 1) % slot->Times.size();
  }
  slot->Latest = now;
}

}  // namespace join_limit
