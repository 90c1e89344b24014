#pragma once

#include <chrono>

// When the running tunnel registers again for a new client certificate. Registration hands out a
// certificate that expires, and the tunnel server only checks it when a connection is made: a
// connection made with it keeps working after it expires, but the next one is refused. So the
// client registers again before it expires, and again whenever a new connection fails because
// of it.
namespace velthorin::app {

using SystemClock = std::chrono::system_clock;

// A certificate is renewed once this share of its life has passed: the last third is left for
// retries when the registration service is down (eight hours of a day's certificate), and a
// certificate of a few seconds still gets its tries before it ends.
inline constexpr int kRenewAtLifeNumerator = 2;
inline constexpr int kRenewAtLifeDenominator = 3;
// Never sooner than this after the certificate came: a certificate whose dates make no sense here
// must not turn into a registration loop.
inline constexpr std::chrono::seconds kMinRenewalDelay{1};
// A renewal that failed is tried again after one health-check interval, then twice as long each
// time, but at most this far apart.
inline constexpr std::chrono::minutes kRenewalRetryCap{10};
// Registrations tried after the tunnel server refused the certificate, the n-th one (n - 1)
// times reconnect_wait_time after the first; when all fail the process exits with status 1, so
// that a supervisor starts it afresh rather than it retrying for ever with a certificate that no
// server accepts.
inline constexpr int kReregisterAttempts = 3;

// The schedule of one certificate.
struct CertificatePlan {
  SystemClock::time_point renew_at;
  // When it runs out as far as this machine can tell.
  SystemClock::time_point expires_at;
};

// The plan for a certificate valid from `not_before` to `not_after` (its own dates), received at
// `received` by this machine's clock. The life left is measured from `received`: when this clock
// is fast, the certificate is renewed a little early. When the clock puts `received` outside
// the certificate's window altogether (a clock off by more than the certificate lives), its whole
// window counts as the life left, from `received` on: the clock's own error then plays no part,
// and the tunnel server decides whether the certificate is still good.
CertificatePlan PlanCertificate(SystemClock::time_point not_before,
                                SystemClock::time_point not_after,
                                SystemClock::time_point received);

// The pause before the `failures`-th retry of a renewal (from 1).
std::chrono::nanoseconds RenewalRetryDelay(int failures, std::chrono::nanoseconds interval);

}  // namespace velthorin::app
