#pragma once

#include <chrono>
#include <string>

#include "pkg/errors/error.h"
#include "tests/support/test_support.h"

// A private network and mount namespace for one test, so that it can give the programs it starts
// a resolver configuration and a DNS server of its own without touching the machine's: the test's
// executable runs the test again inside new namespaces (unshare, which needs root), and that
// inner run brings its own loopback up and lays files of its own over the system's.
namespace velthorin::testing {

class PrivateNetwork {
 public:
  enum class Where {
    kInside,        // this run is the inner one, with loopback up: run the test
    kPassedInside,  // this run started the inner one, which passed: nothing more to do
    kFailedInside,  // ... which failed: its output is in `report`
    kUnavailable,   // namespaces cannot be made here (the reason in `report`): skip the test
  };
  // Called first in the test (or its SetUp) with the test's full name ("Suite.Name").
  static Where Enter(const std::string& test_name, std::string* report,
                     std::chrono::milliseconds limit = std::chrono::minutes(4));

  // Inside only: lays `content` over the file at `path` (a bind mount of a file of its own) for
  // the rest of the inner run; false, with the reason in `why`, when it cannot.
  bool Overlay(const std::string& path, const std::string& content, std::string* why);

 private:
  TempDir dir_;
  int files_ = 0;
};

}  // namespace velthorin::testing
