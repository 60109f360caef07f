// The base of the setting records, and the option map that command settings and
// command states share.
#pragma once

#include <map>
#include <string>

namespace conf {

// Ordered by byte-wise ascending keys (std::string's own order).
using OptionMap = std::map<std::string, std::string>;

// A setting record: a plain value with a multi-line dump for the diagnostic log.
// Records are copied member by member and never deleted through this base, so
// it has no virtual destructor; each record class is final, so a record is
// always destroyed as what it is.
class CBaseConf {
 public:
  virtual std::string ToString() const = 0;

 protected:
  CBaseConf() = default;
  CBaseConf(const CBaseConf&) = default;
  CBaseConf& operator=(const CBaseConf&) = default;
  ~CBaseConf() = default;
};

}  // namespace conf
