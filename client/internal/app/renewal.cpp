/*
 * Turns a certificate's dates and arrival time into its renewal and expiry times, and spaces out
 * failed renewals.
 */
#include "client/internal/app/renewal.h"

#include <algorithm>

namespace velthorin::app {

CertificatePlan PlanCertificate(SystemClock::time_point not_before,
                                SystemClock::time_point not_after,
                                SystemClock::time_point received) {
  const auto window = std::max(not_after - not_before, SystemClock::duration::zero());
  auto left = not_after - received;
  if (received < not_before || left <= SystemClock::duration::zero()) left = window;
  // For example, 24 hours left gives a renewal 16 hours after receipt, and a window of zero still
  // waits one second.
  const auto renew_after = std::max<SystemClock::duration>(
      left * kRenewAtLifeNumerator / kRenewAtLifeDenominator, kMinRenewalDelay);
  return {received + renew_after, received + left};
}

std::chrono::nanoseconds RenewalRetryDelay(int failures, std::chrono::nanoseconds interval) {
  const std::chrono::nanoseconds cap = kRenewalRetryCap;
  auto delay = std::max(interval, std::chrono::nanoseconds(1));
  // With a 1 minute interval, the third failure waits 4 minutes.
  for (int i = 1; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

}  // namespace velthorin::app
