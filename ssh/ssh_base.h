// The common base of the SSH client and of every SSH command: no data, one
// virtual operation (its destructor), so that all of them are released alike.
#pragma once

namespace ssh {

class CSSHBase {
 public:
  CSSHBase() = default;
  virtual ~CSSHBase() = default;

  CSSHBase(const CSSHBase&) = delete;
  CSSHBase& operator=(const CSSHBase&) = delete;
};

}  // namespace ssh
