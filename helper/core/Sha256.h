// SHA-256 (FIPS 180-4), for fingerprints of secrets that must not be kept in the clear.
#pragma once

#include <string>
#include <string_view>

std::string sha256Hex(std::string_view data);
