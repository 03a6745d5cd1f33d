// failing_accept.hpp: makes accept() fail with EMFILE while an object lives, as it fails when
// the process has no descriptor left. Really running out of descriptors cannot be tested in
// the test program: the sanitizers' own checks then fail for want of a descriptor. The test
// program's accept() stands in front of the C library's and forwards to it otherwise.
#pragma once

#include <cstddef>

namespace testsupport {

class FailingAccept {
 public:
  FailingAccept();
  ~FailingAccept();
  FailingAccept(const FailingAccept&) = delete;
  FailingAccept& operator=(const FailingAccept&) = delete;
  /// The accept() calls failed so far by this object.
  std::size_t failed() const;
};

}  // namespace testsupport
