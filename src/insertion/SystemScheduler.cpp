/*
 * Hands each delayed job straight to the queue and keeps no state.
 */
#include "insertion/SystemScheduler.h"

namespace murmly {

void SystemScheduler::schedule(Duration delay, Job job) { queue_.postAfter(delay, std::move(job)); }

}  // namespace murmly
