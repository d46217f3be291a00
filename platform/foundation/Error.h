// An error object of the platform, in the shape of NSError: a domain, a code and a text that
// describes the failure to a person.
#pragma once

#include <string>

namespace platform::foundation {

struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;
};

}  // namespace platform::foundation
