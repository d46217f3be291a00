// The versions of the helper that this application carries, from the main bundle's
// information keys. A missing key, or a value that is not a string, gives the empty string.
#pragma once

#include <string>

struct TRVXPC {
  std::string ver;  // HelperCFBundleShortVersionString; carried along, never compared
  std::string bld;  // HelperCFBundleVersion; compared with the installed helper's build

  static TRVXPC fromMainBundle();
};
